#include "jobs/download_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalogue/catalogue.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "transfer/integrity.h"

namespace si {
namespace {

using test::installer_body;
using test::RecordingProgress;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

Names folder_content(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

CategorySelection select(std::initializer_list<std::string_view> chosen) {
    CategorySelection categories;
    for (std::size_t i = 0; i < category_names.size(); ++i) {
        const bool on = std::find(chosen.begin(), chosen.end(), category_names[i]) != chosen.end();
        categories[i] = {category_names[i], on};
    }
    return categories;
}

class DownloadJobTest : public testing::Test {
  protected:
    void SetUp() override {
        test::add_installer_routes(server);
        server.start();
    }

    fs::path folder() const { return dir.path() / "installers"; }

    // The publisher recorded for the file `name` as it is now; nullopt when none.
    std::optional<std::string> recorded_publisher(const std::string& name) const {
        const platform::FileHold file(folder() / name);
        const std::optional<Record> record = read_pins(folder(), name, file);
        return record ? std::optional(record->pins().publisher) : std::nullopt;
    }

    // Runs a download of the selected categories of `catalogue` text, where "$SERVER" in a URL
    // stands for the test server.
    Names download(std::string catalogue, std::initializer_list<std::string_view> chosen,
                   RecordingProgress& progress) {
        catalogue = test::with_server_url(std::move(catalogue), server);
        const Catalogue parsed = Catalogue::parse(catalogue, "test.json");
        DownloadJob job(parsed, select(chosen), folder());
        run_job(job, progress, [&] { ends++; });
        return progress.events();
    }
    Names download(std::string catalogue, std::initializer_list<std::string_view> chosen) {
        RecordingProgress progress;
        return download(std::move(catalogue), chosen, progress);
    }

    test::TempDir dir;
    test::HttpServer server;
    int ends = 0;
};

TEST_F(DownloadJobTest, FetchesTheSelectedCategoriesInTheFixedOrder) {
    const Names events = download(R"({
        "Editing": {"gimp": "$SERVER/files/gimp-setup"},
        "Gaming": {"steam": "$SERVER/files/steam.exe"},
        "Main": {"Browser": "$SERVER/files/browser.msi", "tools.zip": "$SERVER/files/tools?as=tools.zip"}
    })",
                                  {"Main", "Editing"});
    EXPECT_EQ(events, (Names{
                          "Downloading Browser... (1/3) bar=1",
                          "Downloading tools.zip... (2/3) bar=2",
                          "Downloading gimp... (3/3) bar=3",
                          "Download complete!",
                          "[Close]",
                      }));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(folder_content(folder()), (Names{"Browser.msi", "gimp.exe", "tools.zip"}));
    EXPECT_EQ(test::read_file(folder() / "Browser.msi"), installer_body("browser.msi"));
    EXPECT_EQ(test::read_file(folder() / "gimp.exe"), installer_body("gimp-setup"));
}

TEST_F(DownloadJobTest, AFailedFetchIsReportedWithTheCompletedNameAndTheJobGoesOn) {
    const Names events = download(R"({"Main": {
        "gone": "$SERVER/missing",
        "Tool.EXE": "$SERVER/files/tool.exe",
        "next": "$SERVER/files/next.zip"
    }})",
                                  {"Main"});
    EXPECT_EQ(events, (Names{
                          "Downloading gone... (1/3) bar=1",
                          "Error downloading gone.exe: the server answered with HTTP status 404",
                          "Downloading Tool.EXE... (2/3) bar=2",
                          "Downloading next... (3/3) bar=3",
                          "Download finished: 1 of 3 failed",
                          "[failed] Error downloading gone.exe: the server answered with HTTP "
                          "status 404",
                          "[Close]",
                      }));
    // An upper-case ending is no ending: the name is completed like any other.
    EXPECT_EQ(folder_content(folder()), (Names{"Tool.EXE.exe", "next.zip"}));
}

TEST_F(DownloadJobTest, EveryFetchFailingStillCompletesTheJob) {
    const int refused = test::unused_port();
    const Names events = download(R"({"Gaming": {"a": "$SERVER/missing", "b": "http://127.0.0.1:)" +
                                      std::to_string(refused) + R"(/b.exe"}})",
                                  {"Gaming"});
    ASSERT_EQ(events.size(), 8u);
    EXPECT_TRUE(events[3].starts_with("Error downloading b.exe: Couldn't connect to server"))
        << events[3];
    EXPECT_EQ(events[4], "Download finished: 2 of 2 failed");
    EXPECT_EQ(events[5], "[failed] " + events[1]);
    EXPECT_EQ(events[6], "[failed] " + events[3]);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(folder_content(folder()).empty());
}

TEST_F(DownloadJobTest, TemporaryFilesLeftByAKilledProgramGoAtTheStart) {
    fs::create_directories(folder());
    const fs::path stale = folder() / ".si-download-00000000deadbeef.tmp";
    std::ofstream(stale) << "cut short";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
    download(R"({"Main": {"a": "$SERVER/files/a.exe"}})", {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{"a.exe"}));
}

TEST_F(DownloadJobTest, NonAsciiNamesAreSavedUnderThoseNames) {
    const Names events = download(
        "{\"Main\": {\"Caf\u00e9 \u00dcbersicht\": \"$SERVER/files/cafe.msi\"}}", {"Main"});
    EXPECT_EQ(events[0],
              "Downloading Caf\xC3\xA9 \xC3\x9C"
              "bersicht... (1/1) bar=1");
    EXPECT_EQ(folder_content(folder()), (Names{"Caf\xC3\xA9 \xC3\x9C"
                                               "bersicht.msi"}));
}

TEST_F(DownloadJobTest, EntriesWithOneSavedNameShareTheFile) {
    // Both are fetched; the later one replaces the file when it succeeds and leaves it when
    // it fails.
    download(
        R"({"Main": {"same": "$SERVER/files/first.exe"}, "Gaming": {"same.exe": "$SERVER/files/second"}})",
        {"Main", "Gaming"});
    EXPECT_EQ(test::read_file(folder() / "same.exe"), installer_body("second"));

    const Names events = download(
        R"({"Main": {"same": "$SERVER/files/third.exe"}, "Gaming": {"same.exe": "$SERVER/missing"}})",
        {"Main", "Gaming"});
    EXPECT_EQ(events[1], "Downloading same.exe... (2/2) bar=2");
    EXPECT_TRUE(events[2].starts_with("Error downloading same.exe: ")) << events[2];
    EXPECT_EQ(test::read_file(folder() / "same.exe"), installer_body("third.exe"));
    EXPECT_EQ(folder_content(folder()), (Names{"same.exe"}));
}

TEST_F(DownloadJobTest, NamesThatAreNoPlainFileNameFailTheirEntry) {
    // Completed, "", "." and ".." would be ".exe", "..exe" and "...exe": they fail as the
    // catalogue gives them.
    const Names events = download(R"({"Main": {
        "../escape": "$SERVER/files/a.exe",
        "sub/dir": "$SERVER/files/b.exe",
        "..": "$SERVER/files/c.exe",
        ".": "$SERVER/files/d.exe",
        "": "$SERVER/files/e.exe",
        "fine": "$SERVER/files/f.exe"
    }})",
                                  {"Main"});
    ASSERT_EQ(events.size(), 18u);
    EXPECT_EQ(Names(events.begin() + 10, events.end()),
              (Names{
                  "Downloading fine... (6/6) bar=6",
                  "Download finished: 5 of 6 failed",
                  "[failed] Error downloading ../escape.exe: not a plain file name: it contains "
                  "the path separator '/'",
                  "[failed] Error downloading sub/dir.exe: not a plain file name: it contains "
                  "the path separator '/'",
                  "[failed] Error downloading ...exe: not a plain file name: \"..\" names a "
                  "folder",
                  "[failed] Error downloading ..exe: not a plain file name: \".\" names a folder",
                  "[failed] Error downloading .exe: not a plain file name: the name is empty",
                  "[Close]",
              }));
    EXPECT_EQ(folder_content(folder()), (Names{"fine.exe"}));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.exe"));
}

// The first bytes of a body must be those of the file its saved name promises. What fails
// is not saved, and an earlier complete file of the name stays.
TEST_F(DownloadJobTest, ABodyThatIsNotItsKindOfFileIsNotSaved) {
    const std::string msi_magic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    struct Case {
        const char* what;
        std::string saved_name;
        std::string body;
        std::string content_type;
        std::string failure;  // empty: saved
    };
    const std::string web_page = "the server sent a web page instead of an installer";
    const std::string pe = test::read_file(SI_SIGNING_FIXTURES "/program.exe");
    const Case cases[] = {
        {"an HTML page", "a.exe", "<!DOCTYPE html><html>Sign in</html>", "text/html; charset=UTF-8",
         web_page},
        {"an HTML page in capitals, for a package", "a.msi", "<HTML>", "Text/HTML", web_page},
        {"an HTML page that claims to be a binary", "a.exe", "<html>", "application/octet-stream",
         "the server sent something that is not an .exe file"},
        {"a zero-length body", "a.exe", "", "application/octet-stream",
         "the server sent something that is not an .exe file"},
        {"a zero-length HTML answer", "a.zip", "", "text/html", web_page},
        {"a truncated program header", "a.exe", "M", "application/octet-stream",
         "the server sent something that is not an .exe file"},
        {"a program for a package", "a.msi", "MZ\x90", "application/octet-stream",
         "the server sent something that is not an .msi file"},
        {"a package cut short", "a.msi", msi_magic.substr(0, 7), "application/x-msi",
         "the server sent something that is not an .msi file"},
        {"a program for an archive", "a.zip", "MZ", "application/zip",
         "the server sent something that is not a .zip file"},
        {"an archive", "a.zip", "PK\x03\x04", "application/zip", ""},
        {"a package", "a.msi", msi_magic + "rest", "application/octet-stream", ""},
        {"a real small program", "a.exe", pe, "application/x-msdownload", ""},
        {"a program sent as text/html", "a.exe", "MZ", "text/html", ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failure.empty() && c.body.empty())
            continue;  // the program fixture was not made (mingw-w64 missing)
        const std::string path = "/body" + std::to_string(++number);
        server.routes().Get(path, [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(c.body, c.content_type);
        });
        fs::create_directories(folder());
        std::ofstream(folder() / c.saved_name, std::ios::binary) << "earlier";
        const Names events = download(
            R"({"Main": {")" + c.saved_name + R"(": "$SERVER)" + path + R"("}})", {"Main"});
        ASSERT_EQ(events.size(), c.failure.empty() ? 3u : 5u);
        if (c.failure.empty()) {
            EXPECT_EQ(test::read_file(folder() / c.saved_name), c.body);
        } else {
            EXPECT_EQ(events[1], "Error downloading " + c.saved_name + ": " + c.failure);
            EXPECT_EQ(events[2], "Download finished: 1 of 1 failed");
            EXPECT_EQ(test::read_file(folder() / c.saved_name), "earlier");
        }
        EXPECT_EQ(folder_content(folder()), Names{c.saved_name});
        fs::remove_all(folder());
    }
}

// A pinned SHA-256 is checked against the body as it arrived; a mismatch names both hashes.
TEST_F(DownloadJobTest, APinnedHashMustMatchTheBody) {
    const std::string body = installer_body("tool.exe");
    const std::string actual = platform::sha256_hex(body);
    std::string wrong = actual;
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    std::string upper = actual;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::string pinned;
        bool saved;
    };
    const Case cases[] = {{"the body's hash", actual, true},
                          {"the body's hash in capitals", upper, true},
                          {"another hash", wrong, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(folder());
        std::ofstream(folder() / "tool.exe") << "MZ earlier";
        const Names events =
            download(R"({"Main": {"tool": {"url": "$SERVER/files/tool.exe", "sha256": ")" +
                         c.pinned + R"("}}})",
                     {"Main"});
        if (c.saved) {
            EXPECT_EQ(events.size(), 3u);
            EXPECT_EQ(test::read_file(folder() / "tool.exe"), body);
        } else {
            ASSERT_EQ(events.size(), 5u);
            EXPECT_EQ(events[1], "Error downloading tool.exe: the download's SHA-256 is " + actual +
                                     ", but the catalogue expects " + wrong);
            EXPECT_EQ(events[2], "Download finished: 1 of 1 failed");
            EXPECT_EQ(test::read_file(folder() / "tool.exe"), "MZ earlier");
        }
        EXPECT_EQ(folder_content(folder()), Names{"tool.exe"});
        fs::remove_all(folder());
    }
}

// The publisher an entry pins is recorded beside its program or package for the run job; a
// later download of the name that pins none, or fails, never leaves a record that does not
// belong to the file.
TEST_F(DownloadJobTest, APinnedPublisherIsRecordedBesideTheFile) {
    const auto pinned = [](const char* name, const char* url, const char* publisher) {
        return std::string(R"({"Main": {")") + name + R"(": {"url": "$SERVER/)" + url +
               R"(", "publisher": ")" + publisher + R"("}}})";
    };
    download(pinned("tool", "files/tool.exe", " Example Corp. "), {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{record_name("tool.exe"), "tool.exe"}));
    EXPECT_EQ(recorded_publisher("tool.exe"), "Example Corp.");

    // A failed download leaves the earlier file with its record.
    download(pinned("tool", "missing", "Someone Else"), {"Main"});
    EXPECT_EQ(recorded_publisher("tool.exe"), "Example Corp.");
    download(pinned("tool", "files/tool.exe", "Someone Else"), {"Main"});
    EXPECT_EQ(recorded_publisher("tool.exe"), "Someone Else");

    // A record of an earlier version of the program goes with the first new download.
    std::ofstream(folder() / ".tool.exe.pins") << R"({"publisher": "Old"})";
    download(pinned("tool", "files/tool.exe", "Someone Else"), {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{record_name("tool.exe"), "tool.exe"}));
    std::ofstream(folder() / ".tool.exe.pins") << R"({"publisher": "Old"})";

    download(R"({"Main": {"tool": "$SERVER/files/tool.exe"}})", {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{"tool.exe"}));
    EXPECT_EQ(recorded_publisher("tool.exe"), std::nullopt);

    // The longest name a folder holds has its record too.
    const std::string longest(251, 'n');
    download(pinned(longest.c_str(), "files/tool.exe", "Example Corp."), {"Main"});
    EXPECT_EQ(recorded_publisher(longest + ".exe"), "Example Corp.");
    fs::remove(folder() / (longest + ".exe"));
    remove_pins(platform::Folder(folder()), longest + ".exe");

    // An archive carries no signature, so there is nothing to record for it.
    download(pinned("kit.zip", "files/kit.zip", "Example Corp."), {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{"kit.zip", "tool.exe"}));
}

// How an entry's installer runs is recorded for the run job too, with or without a
// publisher; the download itself is saved without the right to execute it.
TEST_F(DownloadJobTest, HowTheInstallerRunsIsRecordedBesideIt) {
    download(R"({"Main": {
        "tool": {"url": "$SERVER/files/tool.exe", "args": "/S /D=C:\\Program Files\\Tool",
                 "success_codes": [1, -1], "wait": "tree"},
        "kit.zip": {"url": "$SERVER/files/kit.zip", "args": "/S"}
    }})",
             {"Main"});
    EXPECT_EQ(folder_content(folder()), (Names{record_name("tool.exe"), "kit.zip", "tool.exe"}));
    const platform::FileHold file(folder() / "tool.exe");
    const std::optional<Record> record = read_pins(folder(), "tool.exe", file);
    ASSERT_TRUE(record);
    Pins expected;
    expected.args = R"(/S /D=C:\Program Files\Tool)";
    expected.success_codes = {1, 0xFFFFFFFF};
    expected.wait_for_tree = true;
    EXPECT_EQ(record->pins(), expected);

    if (!platform::windows) {
        const auto executable =
            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        for (const char* name : {"tool.exe", "kit.zip"})
            EXPECT_EQ(fs::status(folder() / name).permissions() & executable, fs::perms::none)
                << name;
    }
}

TEST_F(DownloadJobTest, AFolderThatCannotBeCreatedEndsTheJobWithItsReason) {
    std::ofstream(dir.path() / "installers") << "a file where the folder should be";
    const Names events = download(R"({"Main": {"a": "$SERVER/files/a.exe"}})", {"Main"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("Error creating the installers folder: ")) << events[0];
    EXPECT_EQ(events[1], "[Close]");
    EXPECT_EQ(ends, 1);  // the buttons come back
}

TEST_F(DownloadJobTest, NothingSelectedOrOnlyEmptyCategoriesIsNoWork) {
    const Catalogue catalogue =
        Catalogue::parse(R"({"Main": {"a": "https://x/a.exe"}, "Gaming": {}})", "test.json");
    EXPECT_EQ(DownloadJob(catalogue, select({}), folder()).total_files(), 0u);
    EXPECT_EQ(DownloadJob(catalogue, select({"Gaming", "Editing"}), folder()).total_files(), 0u);
    EXPECT_EQ(DownloadJob(catalogue, select({"Main", "Gaming"}), folder()).total_files(), 1u);
}

TEST_F(DownloadJobTest, ClosingTheWindowAbortsTheTransferAndLeavesNoPartialFile) {
    std::ofstream(dir.path() / "earlier") << "";
    RecordingProgress progress;
    std::atomic<bool> started{false};
    server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1 << 30, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          started = true;
                                          std::this_thread::sleep_for(1ms);
                                          return sink.write(std::string(4096, 'x').data(), 4096);
                                      });
    });
    std::thread closer([&] {
        while (!started)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        progress.cancelled_ = true;
    });
    const Names events =
        download(R"({"Main": {"big": "$SERVER/endless", "after": "$SERVER/files/x.exe"}})",
                 {"Main"}, progress);
    closer.join();
    EXPECT_EQ(events, (Names{"Downloading big... (1/2) bar=1"}));
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(folder_content(folder()).empty());
}

}  // namespace
}  // namespace si
