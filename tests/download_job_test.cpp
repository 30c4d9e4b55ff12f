#include "jobs/download_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalogue/catalogue.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "test_servers.h"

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
                          "Error downloading gone.exe: The server answered with HTTP status 404",
                          "Downloading Tool.EXE... (2/3) bar=2",
                          "Downloading next... (3/3) bar=3",
                          "Download finished: 1 of 3 failed",
                          "[failed] Error downloading gone.exe: The server answered with HTTP "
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
