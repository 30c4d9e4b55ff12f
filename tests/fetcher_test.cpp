#include "transfer/fetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fetcher_fixture.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace si {
namespace {

using namespace fetcher_test;

TEST_F(FetcherTest, OutcomeAndFolderForEachKindOfAnswer) {
    struct Case {
        const char* what;
        std::function<std::string()> url;
        // The body saved, or the error text expected (a fragment of it).
        std::optional<std::string> body;
        const char* error = nullptr;
        bool trust_test_ca = true;
    };
    const Servers& s = *servers;
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x";
    const Case cases[] = {
        {"a plain 200", [&] { return s.http.url("/file"); }, s.body},
        {"a 200 with an empty body", [&] { return s.http.url("/empty"); }, ""},
        {"10 redirects", [&] { return s.http.url("/redirect/10"); }, s.body},
        {"a redirect with a large body", [&] { return s.http.url("/to-file-with-big-body"); },
         s.body},
        {"a redirect by a full URL to another host name",
         [&] { return s.http.url("/to?url=" + s.http.url("/file", "localhost")); }, s.body},
        {"11 redirects",
         [&] { return s.http.url("/redirect/11"); },
         {},
         "Maximum (10) redirects followed"},
        {"a redirect to file://",
         [&] { return s.http.url("/to?url=file:///etc/passwd"); },
         {},
         "Unsupported protocol"},
        {"a redirect to a URL that cannot be parsed",
         [&] { return s.http.url("/to?url=http%3A%2F%2F%5Bnot-an-address"); },
         {},
         "the server redirected to \"http://[not-an-address\", which is not a valid URL"},
        {"a redirect to ftp://",
         [&] {
             return s.http.url("/to?url=ftp://127.0.0.1:" + std::to_string(s.http.port()) + "/x");
         },
         {},
         "Unsupported protocol"},
        {"a 404",
         [&] { return s.http.url("/status/404"); },
         {},
         "the server answered with HTTP status 404"},
        {"a 500", [&] { return s.http.url("/status/500"); }, {}, "HTTP status 500"},
        {"a 404 after a redirect",
         [&] { return s.http.url("/to?url=/status/404"); },
         {},
         "HTTP status 404"},
        {"a 500 after redirects",
         [&] { return s.http.url("/to?url=%2Fto%3Furl%3D%2Fstatus%2F500"); },
         {},
         "HTTP status 500"},
        // A 204 is within 200-299: its empty body is saved like any other.
        {"a 204", [&] { return s.http.url("/status/204"); }, ""},
        {"a 304", [&] { return s.http.url("/status/304"); }, {}, "HTTP status 304"},
        {"a 300 without Location",
         [&] { return s.http.url("/status/300"); },
         {},
         "HTTP status 300"},
        {"a 301 without Location",
         [&] { return s.http.url("/status/301"); },
         {},
         "HTTP status 301"},
        {"a body shorter than its Content-Length",
         [&] { return s.cut_short.url("/x"); },
         {},
         "Transferred a partial file"},
        {"a chunked body cut off",
         [&] { return s.chunked_cut_short.url("/x"); },
         {},
         "Transferred a partial file"},
        {"connection refused",
         [&] { return refused; },
         {},
         "Couldn't connect to server: Failed to connect to 127.0.0.1 port"},
        {"a host name that does not resolve",
         [] { return "http://nonexistent.invalid/x"; },
         {},
         "Couldn't resolve host name"},
        {"a malformed URL", [] { return "http://"; }, {}, "URL using bad/illegal format"},
        {"an ftp:// URL", [] { return "ftp://127.0.0.1/x"; }, {}, "Unsupported protocol"},
        {"a file:// URL", [] { return "file:///etc/passwd"; }, {}, "Unsupported protocol"},
        {"no URL at all", [] { return ""; }, {}, "URL"},
        // Nothing is sent: the reason is the URL's length, not anything a server said.
        {"a URL of 1 MiB",
         [&] { return s.http.url("/file?" + std::string(1024 * 1024, 'a')); },
         {},
         "the URL is too long: 1048604 bytes"},
        {"HTTPS with the test CA trusted", [&] { return s.https.url("/file"); }, s.body},
        {"HTTPS by host name", [&] { return s.https.url("/redirect/1", "localhost"); }, s.body},
        {"HTTPS redirected to HTTP", [&] { return s.https.url("/to?url=" + s.http.url("/file")); },
         s.body},
        {"HTTPS from a CA that is not trusted",
         [&] { return s.https.url("/file"); },
         {},
         "SSL peer certificate or SSH remote key was not OK",
         false},
        {"HTTPS with a self-signed certificate",
         [&] { return s.https_self_signed.url("/file"); },
         {},
         "self-signed certificate"},
        {"HTTPS with a certificate for another host",
         [&] { return s.https_other_host.url("/file"); },
         {},
         "subject name"},
        {"HTTP redirected to such HTTPS",
         [&] { return s.http.url("/to?url=" + s.https_other_host.url("/file")); },
         {},
         "subject name"},
    };

    const std::string earlier = "the earlier, complete download";
    for (const Case& c : cases) {
        // In an empty folder, and in one that holds an earlier download of the same name
        // and a file of the user's named like a temporary download, which stays untouched.
        for (const bool had_earlier : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (had_earlier ? ", over an earlier file" : ""));
            TempDir dir;
            const fs::path target = dir.path() / "setup.exe";
            if (had_earlier) {
                write_file(target, earlier);
                write_file(dir.path() / "setup.exe.part", "the user's own");
            }
            Fetcher fetcher(c.trust_test_ca ? trusting_test_ca() : FetchOptions{});
            const std::optional<std::string> error = try_fetch(fetcher, c.url(), target);

            std::map<std::string, std::string> expected;
            if (had_earlier)
                expected["setup.exe.part"] = "the user's own";
            if (c.body) {
                EXPECT_FALSE(error) << *error;
                expected["setup.exe"] = *c.body;
            } else {
                if (!error) {
                    ADD_FAILURE() << "succeeded";
                    continue;
                }
                EXPECT_NE(error->find(c.error), std::string::npos) << *error;
                EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
                if (had_earlier)
                    expected["setup.exe"] = earlier;
            }
            const auto contents = folder_contents(dir.path());
            EXPECT_EQ(contents.size(), expected.size());
            for (const auto& [name, content] : expected) {
                if (!contents.count(name)) {
                    ADD_FAILURE() << name << " missing";
                    continue;
                }
                // Compared without gtest printing megabytes on a mismatch.
                EXPECT_TRUE(contents.at(name) == content)
                    << name << " has " << contents.at(name).size() << " bytes, expected "
                    << content.size();
            }
        }
    }
}

TEST_F(FetcherTest, SequentialFetchesShareOneConnection) {
    HttpServer server;
    server.routes().Get(
        R"(/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content("body of " + request.matches[1].str(), "application/octet-stream");
        });
    server.start();

    Fetcher fetcher;
    for (const std::string name : {"a", "b", "c"})
        fetcher.fetch(server.url("/" + name), folder.path() / name);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(folder_contents(folder.path()),
              (std::map<std::string, std::string>{
                  {"a", "body of a"}, {"b", "body of b"}, {"c", "body of c"}}));

    // After a failure the handle still works.
    EXPECT_TRUE(try_fetch(fetcher, "http://nonexistent.invalid/x", folder.path() / "d"));
    fetcher.fetch(server.url("/e"), folder.path() / "e");
    EXPECT_EQ(test::read_file(folder.path() / "e"), "body of e");
}

// The body check sees the final answer only: a redirect's own page is neither its first
// bytes nor part of its hash. A body it refuses is not saved, and the earlier file stays.
TEST_F(FetcherTest, TheBodyCheckJudgesTheFinalAnswerBeforeTheFileIsSaved) {
    HttpServer server;
    server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<html>moved</html>", "text/html");
        response.status = 302;
        response.set_header("Location", "/final");
    });
    server.routes().Get("/final", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("MZ final body", "application/x-msdownload");
    });
    server.routes().Get("/short", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("M", "application/octet-stream");
    });
    server.start();

    Fetcher fetcher;
    std::vector<ReceivedBody> seen;
    BodyCheck check{true, [&](const ReceivedBody& body) { seen.push_back(body); }};
    fetcher.fetch(server.url("/moved"), destination, {}, check);
    fetcher.fetch(server.url("/short"), folder.path() / "short.exe", {}, check);
    check.sha256 = false;
    fetcher.fetch(server.url("/final"), folder.path() / "unhashed.exe", {}, check);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first_bytes, "MZ final");
    EXPECT_EQ(seen[0].content_type, "application/x-msdownload");
    EXPECT_EQ(seen[0].sha256, "5fc08ef221f88ea0ee3fa923195cc86ec62e31ffc0e3425132316cf8cc36ea19");
    EXPECT_EQ(seen[1].first_bytes, "M");
    EXPECT_EQ(seen[1].sha256, "08f271887ce94707da822d5263bae19d5519cb3614e0daedc4c7ce5dab7473f1");
    EXPECT_EQ(seen[2].sha256, "");
    EXPECT_EQ(test::read_file(destination), "MZ final body");

    std::ofstream(destination) << "earlier";
    const BodyCheck refusing{false, [](const ReceivedBody&) { throw FetchError("refused"); }};
    try {
        fetcher.fetch(server.url("/final"), destination, {}, refusing);
        ADD_FAILURE() << "the refused body was saved";
    } catch (const FetchError& error) {
        EXPECT_STREQ(error.what(), "refused");
    }
    EXPECT_EQ(test::read_file(destination), "earlier");
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder.path()))
        names.insert(item.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"setup.exe", "short.exe", "unhashed.exe"}));
}

TEST_F(FetcherTest, SendsAPlainGetWithoutHeadersOfItsOwn) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Fetcher fetcher;
    fetcher.fetch(server.url("/path/setup.exe?x=1"), destination);
    ASSERT_EQ(server.requests().size(), 1u);
    std::istringstream head(server.requests()[0]);
    std::string line;
    std::getline(head, line);
    EXPECT_EQ(line, "GET /path/setup.exe?x=1 HTTP/1.1\r");
    std::set<std::string> headers;
    while (std::getline(head, line) && line != "\r")
        headers.insert(line.substr(0, line.find(':')));
    // libcurl's own minimum; no User-Agent, no Accept-Encoding, nothing added.
    EXPECT_EQ(headers, (std::set<std::string>{"Host", "Accept"}));
}

TEST_F(FetcherTest, CancelMidBodyLeavesNoFileAndKeepsTheEarlierOne) {
    // The server sends part of the body and then nothing: the fetch waits for more until
    // the cancel comes.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789",
                     RawServer::After::stall);
    write_file(destination, "earlier");
    FetchOptions options;
    options.stall_timeout_seconds = 30;
    Fetcher fetcher(options);
    // Cancelled once the transfer has stalled for a while: the ten bytes of the body have long
    // arrived by then.
    std::optional<std::chrono::steady_clock::time_point> first_call;
    const auto error = try_fetch(fetcher, server.url("/x"), destination, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!first_call)
            first_call = now;
        return now - *first_call > std::chrono::milliseconds(300);
    });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cancelled"), std::string::npos) << *error;
    EXPECT_EQ(folder_contents(folder.path()),
              (std::map<std::string, std::string>{{"setup.exe", "earlier"}}));
}

TEST_F(FetcherTest, CancelBeforeTheStartConnectsNowhere) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Fetcher fetcher;
    const auto error = try_fetch(fetcher, server.url("/x"), destination, [] { return true; });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cancelled"), std::string::npos) << *error;
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(FetcherTest, OnlyATransferWithoutAnyByteForTheStallLimitFails) {
    // One byte every 1.5 s: slower than a byte a second, yet never a 2 s gap.
    HttpServer trickle;
    trickle.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            3, "application/octet-stream",
            [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                const char byte = static_cast<char>('a' + offset);
                return sink.write(&byte, 1);
            });
    });
    trickle.start();
    RawServer stall_in_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                            RawServer::After::stall);
    RawServer no_answer("", RawServer::After::stall);

    struct Case {
        const char* what;
        std::string url;
        std::optional<std::string> body;  // nullopt: fails at the limit
    };
    const Case cases[] = {
        {"a trickle", trickle.url("/x"), "abc"},
        {"nothing more after part of the body", stall_in_body.url("/x"), std::nullopt},
        {"no answer at all", no_answer.url("/x"), std::nullopt},
    };
    FetchOptions options;
    options.stall_timeout_seconds = 2;
    Fetcher fetcher(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = try_fetch(fetcher, c.url, destination);
        if (c.body) {
            EXPECT_FALSE(error) << *error;
            EXPECT_EQ(folder_contents(folder.path()),
                      (std::map<std::string, std::string>{{"setup.exe", *c.body}}));
            fs::remove(destination);
        } else {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find("Timeout was reached: nothing arrived for 2 seconds"),
                      std::string::npos)
                << *error;
            EXPECT_TRUE(fs::is_empty(folder.path()));
        }
    }
}

TEST_F(FetcherTest, TemporaryFileIsHiddenShortAndNewAndTheFinalNameMayBeLong) {
    // The longest name Linux allows, and a name a user may have beside it.
    const std::string long_name = std::string(251, 'n') + ".exe";
    write_file(folder.path() / "setup.exe.part", "user's");
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    Fetcher fetcher;
    fetcher.fetch(server.url("/x"), folder.path() / long_name);

    // While a body arrives, its file is the only new entry, if it has any: on Linux it has no
    // name until it is complete (an unnamed file), elsewhere one of the program's own hidden
    // temporary names.
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older file there" : "name free");
        std::map<std::string, std::string> before = {{long_name, "body"},
                                                     {"setup.exe.part", "user's"}};
        if (older) {
            write_file(destination, "earlier");
            before["setup.exe"] = "earlier";
        }
        RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                           RawServer::After::stall);
        std::set<std::string> temporary_names;
        std::optional<std::chrono::steady_clock::time_point> first_call;
        const auto error = try_fetch(fetcher, stalling.url("/x"), destination, [&] {
            for (const auto& item : fs::directory_iterator(folder.path())) {
                const std::string name = item.path().filename().string();
                if (!before.contains(name))
                    temporary_names.insert(name);
            }
            // The ten bytes of the body have long arrived when the transfer has stalled for
            // a while.
            const auto now = std::chrono::steady_clock::now();
            if (!first_call)
                first_call = now;
            return !temporary_names.empty() || now - *first_call > std::chrono::milliseconds(300);
        });
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("cancelled"), std::string::npos) << *error;
        ASSERT_LE(temporary_names.size(), 1u);
        for (const std::string& temporary : temporary_names) {
            EXPECT_TRUE(platform::is_temporary_name(temporary)) << temporary;
            EXPECT_TRUE(temporary.starts_with(".")) << temporary;
            EXPECT_LE(temporary.size(), 40u) << temporary;
            for (const char* ending : {".exe", ".msi", ".zip"})
                EXPECT_FALSE(temporary.ends_with(ending)) << temporary;
        }
        EXPECT_EQ(folder_contents(folder.path()), before);
    }
}

TEST_F(FetcherTest, DestinationThatCannotBeWrittenFailsWithTheSystemsReason) {
    const std::string url = servers->http.url("/file");
    Fetcher fetcher;

    // Inside a "folder" that is a regular file.
    write_file(folder.path() / "not-a-folder", "x");
    const fs::path inside_file = folder.path() / "not-a-folder" / "setup.exe";
    auto error = try_fetch(fetcher, url, inside_file);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(inside_file.string()), std::string::npos) << *error;
    EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;

    // Onto a name that is taken by a folder.
    fs::create_directory(destination);
    write_file(destination / "inside", "kept");
    error = try_fetch(fetcher, url, destination);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(destination.string()), std::string::npos) << *error;
    EXPECT_EQ(test::read_file(destination / "inside"), "kept");

    EXPECT_EQ(
        folder_contents(folder.path()),
        (std::map<std::string, std::string>{{"not-a-folder", "x"}, {"setup.exe", "<folder>"}}));
}

}  // namespace
}  // namespace si
