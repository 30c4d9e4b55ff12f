#pragma once

// The servers the fetcher tests share, started once for the suite, and the test fixture.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "temp_dir.h"
#include "test_servers.h"
#include "transfer/fetcher.h"

namespace si {

namespace fetcher_test {

namespace fs = std::filesystem;
using test::HttpServer;
using test::RawServer;
using test::TempDir;
using test::TestCertificates;

inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Every regular file in `dir` with its content; a folder shows as "<folder>".
inline std::map<std::string, std::string> folder_contents(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::directory_iterator(dir)) {
        contents[item.path().filename().string()] =
            item.is_directory() ? "<folder>" : test::read_file(item.path());
    }
    return contents;
}

// A body larger than the fetcher's buffers, and not the same byte over and over, so a
// lost, repeated or reordered piece shows.
inline std::string big_body() {
    std::string body;
    body.reserve(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; body.size() < 3 * 1024 * 1024 + 17; ++i)
        body += std::to_string(i) + ",";
    return body;
}

// The servers every test of this file shares, started once.
struct Servers {
    TempDir dir;
    TestCertificates certificates{dir.path()};
    std::string body = big_body();
    HttpServer http;
    HttpServer https{certificates.server_cert, certificates.server_key};
    HttpServer https_other_host{certificates.other_host_cert, certificates.other_host_key};
    HttpServer https_self_signed{certificates.self_signed_cert, certificates.self_signed_key};
    RawServer cut_short{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"};
    RawServer chunked_cut_short{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"};

    Servers() {
        for (HttpServer* server : {&http, &https, &https_other_host, &https_self_signed}) {
            add_routes(server->routes());
            server->start();
        }
    }

    void add_routes(httplib::Server& routes) {
        routes.Get("/file", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/octet-stream");
        });
        routes.Get("/empty", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "application/octet-stream");
        });
        // /redirect/N answers with N redirects in a row before the file.
        routes.Get(
            R"(/redirect/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                const int left = std::stoi(request.matches[1]);
                response.set_redirect(left > 1 ? "/redirect/" + std::to_string(left - 1) : "/file");
            });
        routes.Get("/to", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"));
        });
        // A redirect with a body far larger than a redirect's body needs to be.
        routes.Get("/to-file-with-big-body",
                   [this](const httplib::Request&, httplib::Response& response) {
                       response.set_redirect("/file");
                       response.set_content(body, "text/html");
                   });
        // /status/N answers N with a body, but without a Location for a 3xx.
        routes.Get(R"(/status/(\d+))",
                   [](const httplib::Request& request, httplib::Response& response) {
                       response.status = std::stoi(request.matches[1]);
                       if (response.status != 204 && response.status != 304)
                           response.set_content("an error page, not the file", "text/html");
                   });
    }
};

inline Servers* servers = nullptr;

class FetcherTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The servers are on 127.0.0.1: no proxy from the environment may stand in between.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        servers = new Servers;
    }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }

    static FetchOptions trusting_test_ca() {
        FetchOptions options;
        options.ca_file = servers->certificates.ca_file.string();
        return options;
    }

    // Runs one fetch and returns its error text, or nullopt when it succeeded.
    static std::optional<std::string> try_fetch(Fetcher& fetcher, const std::string& url,
                                                const fs::path& destination,
                                                const std::function<bool()>& cancelled = {}) {
        try {
            fetcher.fetch(url, destination, cancelled);
            return std::nullopt;
        } catch (const FetchError& error) {
            return std::string(error.what());
        }
    }

    // Whether `folder` holds anything besides `destination`: a temporary file.
    bool has_temporary_file() const {
        for (const auto& item : fs::directory_iterator(folder.path())) {
            if (item.path() != destination)
                return true;
        }
        return false;
    }

    TempDir folder;
    fs::path destination = folder.path() / "setup.exe";
};

}  // namespace fetcher_test

using fetcher_test::FetcherTest;

}  // namespace si
