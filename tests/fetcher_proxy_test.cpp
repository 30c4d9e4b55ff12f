// The system's proxy: asked for each URL on the way, signed in to as the current user.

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
#include "transfer/fetcher.h"

namespace si {
namespace {

using namespace fetcher_test;

TEST_F(FetcherTest, ProxyOfTheSystemIsUsedPerUrlAndOtherwiseNone) {
    // A stand-in proxy: whatever it is asked for, it answers itself.
    RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
    bool system_has_proxy = true;
    FetchOptions options;
    options.proxy_for = [&](const std::string& url) -> std::optional<std::string> {
        EXPECT_EQ(url, "http://nonexistent.invalid/setup.exe");
        if (!system_has_proxy)
            return std::nullopt;
        return "127.0.0.1:" + std::to_string(proxy.port());
    };
    Fetcher fetcher(options);

    fetcher.fetch("http://nonexistent.invalid/setup.exe", destination);
    EXPECT_EQ(test::read_file(destination), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://nonexistent.invalid/setup.exe HTTP/1.1\r\n", 0),
              0u)
        << proxy.requests()[0];

    // The same handle, now without a proxy: the name is looked up directly and fails.
    system_has_proxy = false;
    const auto error = try_fetch(fetcher, "http://nonexistent.invalid/setup.exe", destination);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Couldn't resolve host name"), std::string::npos) << *error;
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_EQ(test::read_file(destination), "via proxy");
}

TEST_F(FetcherTest, ProxyIsChosenForEveryRedirectOnTheWay) {
    // The system routes one host through a proxy and everything else directly. The chain
    // goes direct, then through the proxy (which redirects back), then direct again.
    const HttpServer& direct = servers->http;
    RawServer proxy("HTTP/1.1 302 Found\r\nLocation: " + direct.url("/redirect/2") +
                    "\r\nContent-Length: 0\r\n\r\n");
    std::vector<std::string> asked;
    FetchOptions options;
    options.proxy_for = [&](const std::string& url) -> std::optional<std::string> {
        asked.push_back(url);
        if (url.starts_with("http://proxied.invalid/"))
            return "127.0.0.1:" + std::to_string(proxy.port());
        return "";
    };
    Fetcher fetcher(options);
    const std::size_t direct_connections = direct.connections();

    const std::string start = direct.url("/to?url=http://proxied.invalid/setup.exe");
    fetcher.fetch(start, destination);
    EXPECT_TRUE(test::read_file(destination) == servers->body);
    EXPECT_EQ(asked, (std::vector<std::string>{start, "http://proxied.invalid/setup.exe",
                                               direct.url("/redirect/2"), direct.url("/redirect/1"),
                                               direct.url("/file")}));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://proxied.invalid/setup.exe HTTP/1.1\r\n", 0), 0u)
        << proxy.requests()[0];
    // The four direct requests, redirects and all, went over one connection.
    EXPECT_EQ(direct.connections() - direct_connections, 1u);
}

TEST_F(FetcherTest, ASystemProxyThatAsksForSignInGetsTheCurrentUsersAndNoEndlessRetries) {
    // It asks for NTLM and closes each connection, saying so (else a request sent on the
    // connection as it closes meets a reset), so the sign-in never gets anywhere.
    RawServer proxy(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    FetchOptions options;
    options.proxy_for = [&](const std::string&) -> std::optional<std::string> {
        return "127.0.0.1:" + std::to_string(proxy.port());
    };
    Fetcher fetcher(options);
    const auto error = try_fetch(fetcher, "http://proxied.invalid/setup.exe", destination);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("the server answered with HTTP status 407 16 times"), std::string::npos)
        << *error;
    const auto requests = proxy.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_LE(requests.size(), 17u);
    // The first request goes without; the next signs in as the current user (an NTLM
    // negotiation without a name).
    EXPECT_EQ(requests[0].find("Proxy-Authorization:"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("Proxy-Authorization: NTLM "), std::string::npos) << requests[1];
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace si
