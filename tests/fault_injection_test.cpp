// The download job against servers and disks that misbehave: each fault fails only its own
// entry with a status line that says what went wrong, leaves nothing under the installer's
// name (no temporary file either), and the job goes on, ends by counting and listing the
// failures and gives the buttons back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "child_process.h"
#include "jobs/download_job.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "transfer/path_rules.h"

namespace si {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using test::RawServer;

// Every path below `folder`, relative and sorted; a folder shows with a trailing '/'.
Names folder_content(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).generic_string() +
                        (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first entry's URL is `faulty`, the second one's a file the good server serves.
struct Download {
    Names events;
    int ends = 0;
};

Download download(const std::string& faulty, const std::string& good, const fs::path& folder,
                  FetchOptions options) {
    const std::string text =
        R"({"Main": {"broken": ")" + faulty + R"(", "after": ")" + good + R"("}})";
    const Catalogue catalogue = Catalogue::parse(text, "faults.json");
    CategorySelection categories;
    for (std::size_t i = 0; i < category_names.size(); ++i)
        categories[i] = {category_names[i], category_names[i] == "Main"};
    DownloadJob job(catalogue, categories, folder, std::move(options));
    test::RecordingProgress progress;
    Download result;
    run_job(job, progress, [&] { ++result.ends; });
    result.events = progress.events();
    return result;
}

// What a job whose first entry fails with `reason` shows.
Names failed_first(const std::string& reason) {
    return {
        "Downloading broken... (1/2) bar=1",
        "Error downloading broken.exe: " + reason,
        "Downloading after... (2/2) bar=2",
        "Download finished: 1 of 2 failed",
        "[failed] Error downloading broken.exe: " + reason,
        "[Close]",
    };
}

// The status line of the failed first entry, or "" when it did not fail.
std::string failure_line(const Names& events) {
    return events.size() == 6 && events[1].starts_with("Error downloading broken.exe: ")
               ? events[1].substr(std::strlen("Error downloading broken.exe: "))
               : "";
}

// Starts `server` with a good installer (/after.exe), a large one (/big.exe) and a redirect
// to itself (/loop).
void serve_installers(test::HttpServer& server) {
    server.routes().Get("/after.exe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("MZ the next installer", "application/octet-stream");
    });
    server.routes().Get("/big.exe", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("MZ" + std::string(1 << 20, 'b'), "application/octet-stream");
    });
    server.routes().Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    server.start();
}

// A job's folder and options; the tests run the job in a child process, under limits the
// child sets itself (see in_child).
class DownloadFaultsInChild : public testing::Test {
  protected:
    void SetUp() override { options.stall_timeout_seconds = 1; }

    fs::path folder() const { return dir.path() / "installers"; }

    test::TempDir dir;
    FetchOptions options;
};

// The same, with the installers served by the test process.
class DownloadFaults : public DownloadFaultsInChild {
  protected:
    void SetUp() override {
        DownloadFaultsInChild::SetUp();
        serve_installers(server);
    }

    test::HttpServer server;
};

TEST_F(DownloadFaults, MisbehavingServersFailOnlyTheirEntry) {
    const RawServer cut_header("HTTP/1.1 200 OK\r\nServer: test\r\n");
    const std::string header_line = "X-Filler: " + std::string(1 << 20, 'h') + "\r\n";
    struct Case {
        const char* what;
        std::string response;  // what a raw server sends, unless `url` is given
        RawServer::After after = RawServer::After::close;
        std::string reason;  // a fragment of the status line
        std::string url = {};
    };
    const Case cases[] = {
        {"resets the connection mid-body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'r'),
         RawServer::After::reset, "Connection reset by peer"},
        {"closes the connection mid-body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'c'),
         RawServer::After::close, "Transferred a partial file"},
        {"stalls mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         RawServer::After::stall, "Timeout was reached"},
        {"stalls before answering", "", RawServer::After::stall, "Timeout was reached"},
        {"stalls inside the header", "HTTP/1.1 200 OK\r\nContent-", RawServer::After::stall,
         "Timeout was reached"},
        {"closes inside the header", "HTTP/1.1 200 OK\r\nContent-", RawServer::After::close,
         "The server closed the connection before the end of its answer's header"},
        {"closes after the status line", "HTTP/1.1 200 OK\r\n", RawServer::After::close,
         "The server closed the connection before the end of its answer's header"},
        {"closes inside the header of a redirect's target",
         "HTTP/1.1 302 Found\r\nLocation: " + cut_header.url("/x") +
             "\r\nContent-Length: 0\r\n\r\n",
         RawServer::After::close,
         "The server closed the connection before the end of its answer's header"},
        {"closes without answering", "", RawServer::After::close, "Server returned nothing"},
        {"sends a 1 MiB header line",
         "HTTP/1.1 200 OK\r\n" + header_line + "Content-Length: 2\r\n\r\nok",
         RawServer::After::close,
         "Out of memory: the server's answer has a header line longer than libcurl accepts"},
        {"sends a 1 MiB status line", "HTTP/1.1 200 " + header_line + "Content-Length: 2\r\n\r\nok",
         RawServer::After::close,
         "Out of memory: the server's answer has a header line longer than libcurl accepts"},
        {"answers with something that is not HTTP", "hello\r\n\r\nworld", RawServer::After::close,
         "HTTP/0.9"},
        {"redirects in a loop", "", RawServer::After::close, "Maximum (10) redirects followed",
         server.url("/loop")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RawServer> raw;
        if (c.url.empty())
            raw.emplace(c.response, c.after);
        const std::string url = c.url.empty() ? raw->url("/broken.exe") : c.url;

        const Download result = download(url, server.url("/after.exe"), folder(), options);
        const std::string reason = failure_line(result.events);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << "status: " << reason;
        EXPECT_EQ(result.events, failed_first(reason));
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(folder_content(folder()), Names{"after.exe"});
        EXPECT_EQ(test::read_file(folder() / "after.exe"), "MZ the next installer");
        fs::remove_all(folder());
    }
}

// Answers that are complete by what they announce: the body they declare is saved as it is.
TEST_F(DownloadFaults, AnswersCompleteByTheirOwnAccountAreSaved) {
    struct Case {
        const char* what;
        std::string response;
        RawServer::After after;
        std::string saved;
    };
    const Case cases[] = {
        {"200 without a Content-Length", "HTTP/1.1 200 OK\r\n\r\nMZ until the end",
         RawServer::After::close, "MZ until the end"},
        // The bytes past the announced length are not part of the body. The server keeps the
        // connection open after them: a client that took the surplus for the next answer, or
        // waited on that connection, would fail the second entry, which asks the same server.
        {"more bytes than announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nMZhello and more", RawServer::After::stall,
         "MZhello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer raw(c.response, c.after);
        options.stall_timeout_seconds = 5;
        const Download result =
            download(raw.url("/broken.exe"), raw.url("/after.exe"), folder(), options);
        EXPECT_EQ(result.events, (Names{
                                     "Downloading broken... (1/2) bar=1",
                                     "Downloading after... (2/2) bar=2",
                                     "Download complete!",
                                     "[Close]",
                                 }));
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(folder_content(folder()), (Names{"after.exe", "broken.exe"}));
        EXPECT_EQ(test::read_file(folder() / "broken.exe"), c.saved);
        EXPECT_EQ(test::read_file(folder() / "after.exe"), c.saved);
        fs::remove_all(folder());
    }
}

// Without a Content-Length the body ends with the connection, so an empty one cannot be told
// from a lost one; it is no program either, so nothing is saved.
TEST_F(DownloadFaults, AnEmptyBodyEndedByTheConnectionIsNotSaved) {
    RawServer raw("HTTP/1.1 200 OK\r\n\r\n", RawServer::After::close);
    const Download result =
        download(raw.url("/broken.exe"), raw.url("/after.exe"), folder(), options);
    EXPECT_EQ(
        result.events,
        (Names{"Downloading broken... (1/2) bar=1",
               "Error downloading broken.exe: the server sent something that is not an .exe file",
               "Downloading after... (2/2) bar=2",
               "Error downloading after.exe: the server sent something that is not an .exe file",
               "Download finished: 2 of 2 failed",
               "[failed] Error downloading broken.exe: the server sent something that is not an "
               ".exe file",
               "[failed] Error downloading after.exe: the server sent something that is not an "
               ".exe file",
               "[Close]"}));
    EXPECT_EQ(folder_content(folder()), Names{});
}

TEST_F(DownloadFaults, FolderInTheWayOfTheFileOrItsTemporaryFile) {
    struct Case {
        const char* what;
        std::string in_the_way;  // a folder, with a file inside
        std::string reason;      // empty: nothing is in the way, the download succeeds
    };
    const Case cases[] = {
        {"a folder of the installer's name", "broken.exe", "cannot save "},
        {"a folder named like the installer with \".part\"", "broken.exe.part", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(folder() / c.in_the_way);
        std::ofstream(folder() / c.in_the_way / "inside") << "kept";

        const Download result =
            download(server.url("/big.exe"), server.url("/after.exe"), folder(), options);
        EXPECT_EQ(result.ends, 1);
        Names left{"after.exe", c.in_the_way + "/", c.in_the_way + "/inside"};
        if (c.reason.empty()) {
            EXPECT_EQ(result.events.size(), 4u) << testing::PrintToString(result.events);
            left.insert(left.begin() + 1, "broken.exe");
        } else {
            const std::string reason = failure_line(result.events);
            EXPECT_TRUE(reason.starts_with(c.reason + utf8_string(folder() / c.in_the_way)))
                << "status: " << reason;
            EXPECT_EQ(result.events, failed_first(reason));
        }
        EXPECT_EQ(folder_content(folder()), left);
        EXPECT_EQ(test::read_file(folder() / c.in_the_way / "inside"), "kept");
        fs::remove_all(folder());
    }
}

struct ChildOutcome {
    std::string skipped;
    Download download;
};

// Runs `work` in a child process after `restrict` has limited it, and returns the events the
// child recorded; `restrict` returns a reason when the limit cannot be set up here, which the
// child hands back as a skip. The child serves the installers itself: the test process has no
// threads of its own when it forks, since a thread that held a lock then (the allocator's,
// while a server's threads start) would leave the child waiting for it for ever.
ChildOutcome in_child(const std::function<std::string()>& restrict,
                      const std::function<Download(const test::HttpServer&)>& work) {
    const auto out = test::run_in_child([&] {
        const std::string skip = restrict();
        if (!skip.empty())
            return "SKIP " + skip;
        test::HttpServer server;
        serve_installers(server);
        const Download result = work(server);
        std::string events = std::to_string(result.ends);
        for (const std::string& event : result.events)
            events += '\n' + event;
        return events;
    });
    if (!out)
        throw std::runtime_error("the child process failed");
    const std::string& in = *out;

    ChildOutcome outcome;
    if (in.starts_with("SKIP ")) {
        outcome.skipped = in.substr(5);
        return outcome;
    }
    std::istringstream lines(in);
    std::string line;
    std::getline(lines, line);
    outcome.download.ends = std::stoi(line);
    while (std::getline(lines, line))
        outcome.download.events.push_back(line);
    return outcome;
}

// Root may write anywhere whatever the permission bits, so the job runs in a child that has
// given up root for the unprivileged "nobody" user, in a root-owned folder of mode 0555.
TEST_F(DownloadFaultsInChild, ReadOnlyFolderFailsEachEntryWithTheSystemsReason) {
    fs::create_directory(folder());
    std::ofstream(folder() / "earlier.exe") << "an earlier download";
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const ChildOutcome outcome = in_child(
        [&]() -> std::string {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return std::string("cannot give up root: ") + std::strerror(errno);
            const std::string probe = utf8_string(folder() / "probe");
            const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(probe.c_str());
                return "this user may write into a folder of mode 0555";
            }
            return "";
        },
        [&](const test::HttpServer& server) {
            const std::string url = server.url("/big.exe");
            return download(url, url, folder(), options);
        });
    if (!outcome.skipped.empty())
        GTEST_SKIP() << outcome.skipped;

    EXPECT_EQ(outcome.download.events,
              (Names{
                  "Downloading broken... (1/2) bar=1",
                  "Error downloading broken.exe: cannot create a temporary file for " +
                      utf8_string(folder() / "broken.exe") + ": Permission denied",
                  "Downloading after... (2/2) bar=2",
                  "Error downloading after.exe: cannot create a temporary file for " +
                      utf8_string(folder() / "after.exe") + ": Permission denied",
                  "Download finished: 2 of 2 failed",
                  "[failed] Error downloading broken.exe: cannot create a temporary file for " +
                      utf8_string(folder() / "broken.exe") + ": Permission denied",
                  "[failed] Error downloading after.exe: cannot create a temporary file for " +
                      utf8_string(folder() / "after.exe") + ": Permission denied",
                  "[Close]",
              }));
    EXPECT_EQ(outcome.download.ends, 1);
    EXPECT_EQ(folder_content(folder()), Names{"earlier.exe"});
}

// A disk that fills up mid-download, as a per-process file size limit of 64 KiB: writing past
// it fails with EFBIG just as a full disk fails with ENOSPC.
TEST_F(DownloadFaultsInChild, DiskFillingUpMidDownloadLeavesNoPartialFile) {
    const ChildOutcome outcome = in_child(
        [] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit cap{64 * 1024, 64 * 1024};
            return ::setrlimit(RLIMIT_FSIZE, &cap) == 0
                       ? std::string()
                       : std::string("cannot limit the file size: ") + std::strerror(errno);
        },
        [&](const test::HttpServer& server) {
            return download(server.url("/big.exe"), server.url("/after.exe"), folder(), options);
        });
    if (!outcome.skipped.empty())
        GTEST_SKIP() << outcome.skipped;

    EXPECT_EQ(
        outcome.download.events,
        failed_first("cannot write " + utf8_string(folder() / "broken.exe") + ": File too large"));
    EXPECT_EQ(outcome.download.ends, 1);
    EXPECT_EQ(folder_content(folder()), Names{"after.exe"});
}

}  // namespace
}  // namespace si
