// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/proxy_lists.h"
#include "windows_test_support.h"

namespace {

using namespace si::platform::win32;

// --- the text rules ---------------------------------------------------------------------------

TEST(ProxyLists, ParsesTheTargetOfAUrl) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int port;
    };
    for (const Case& c : {
             Case{"http://Example.COM/x", "http", "example.com", 80},
             Case{"https://h:8443/p?q", "https", "h", 8443},
             Case{"HTTPS://user:p@ss@h/", "https", "h", 443},
             Case{"http://h?q=a:1", "http", "h", 80},
             Case{"http://h#frag:1", "http", "h", 80},
             Case{"http://[::1]:8080/", "http", "::1", 8080},
             Case{"http://[FE80::1]/", "http", "fe80::1", 80},
             Case{"ftp://h", "ftp", "h", 21},
             // An empty port is the scheme's default (RFC 3986, 6.2.3).
             Case{"http://h:/", "http", "h", 80},
         }) {
        const auto target = parse_url_target(c.url);
        ASSERT_TRUE(target) << c.url;
        EXPECT_EQ(target->scheme, c.scheme) << c.url;
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
    }
    for (const char* url : {"no-scheme", "://h", "http://", "http:///path", "http://h:99999/",
                            "http://h:0/", "http://h:x/"})
        EXPECT_FALSE(parse_url_target(url)) << url;
}

TEST(ProxyLists, PicksTheProxyForAScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        const char* proxy;
    };
    for (const Case& c : {
             Case{"proxy:3128", "http", "proxy:3128"},
             Case{"proxy:3128", "https", "proxy:3128"},
             // Windows' default proxy port, not libcurl's 1080.
             Case{"proxy", "http", "proxy:80"},
             Case{"http=a:1;https=b:2", "https", "b:2"},
             Case{"http=a:1;https=b:2", "http", "a:1"},
             Case{"HTTP=a:1", "http", "a:1"},
             Case{"https=b:2 http=a:1", "http", "a:1"},
             Case{" http=a:1 ;\thttps=b:2 ", "https", "b:2"},
             // No entry for the scheme: a direct connection, as Windows makes it.
             Case{"http=a:1", "https", ""},
             Case{"ftp=f:21", "http", ""},
             // An entry without a scheme serves all; the scheme's own entry wins in any order.
             Case{"http=a:1;g:9", "https", "g:9"},
             Case{"g:9;http=a:1", "http", "a:1"},
             Case{"g:9;h:8", "http", "g:9"},
             Case{"http=a:1;http=c:3", "http", "a:1"},
             Case{"socks=s:1081", "https", "socks4://s:1081"},
             Case{"socks=s", "http", "socks4://s:1080"},
             Case{"http=a:1;socks=s:1", "https", "socks4://s:1"},
             Case{"socks=s:1;g:9", "http", "g:9"},
             Case{"http://p:8080", "http", "p:8080"},
             Case{"http=http://p:8080/", "http", "p:8080"},
             Case{"https://p:8443", "http", "https://p:8443"},
             Case{"[::1]:3128", "http", "[::1]:3128"},
             Case{"[::1]", "http", "[::1]:80"},
             Case{"DIRECT", "http", ""},
             Case{"p:1;DIRECT", "http", "p:1"},
             Case{"", "http", ""},
             Case{";; ;", "http", ""},
             Case{"http=", "http", ""},
         })
        EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy)
            << "'" << c.list << "' for " << c.scheme;
}

TEST(ProxyLists, BypassList) {
    struct Case {
        const char* bypass;
        const char* url;
        bool direct;
    };
    for (const Case& c : {
             Case{"<local>", "http://intranet/", true},
             Case{"<LOCAL>", "http://intranet:8080/", true},
             Case{"<local>", "http://a.example/", false},
             Case{"*.example.com", "http://www.example.com/", true},
             Case{"*.example.com", "http://example.com/", false},
             Case{"*.EXAMPLE.com", "http://WWW.example.COM/", true},
             Case{"*.example.com", "http://www.example.com.evil/", false},
             Case{"192.168.*", "http://192.168.1.20/", true},
             Case{"192.168.*", "http://10.0.0.1/", false},
             Case{"*intra*", "http://my-intranet.example/", true},
             Case{"exact.example", "http://exact.example/", true},
             Case{"exact.example", "http://notexact.example/", false},
             Case{"https://*.example.com", "http://www.example.com/", false},
             Case{"https://*.example.com", "https://www.example.com/", true},
             Case{"host.example:8080", "http://host.example:8080/", true},
             Case{"host.example:8080", "http://host.example/", false},
             Case{"a.example; b.example", "http://b.example/", true},
             Case{"a.example,b.example", "http://b.example/", true},
             Case{"a.example;;", "http://b.example/", false},
             Case{"", "http://a.example/", false},
             // Loopback never goes through a proxy.
             Case{"", "http://localhost:8080/", true},
             Case{"", "http://127.0.0.5/", true},
             Case{"", "http://[::1]/", true},
             Case{"", "http://127.example/", false},
         }) {
        const auto target = parse_url_target(c.url);
        ASSERT_TRUE(target) << c.url;
        EXPECT_EQ(bypassed(c.bypass, *target), c.direct) << "'" << c.bypass << "' for " << c.url;
    }
}

TEST(ProxyLists, WholeDecision) {
    EXPECT_EQ(proxy_from_lists("http=a:1", "<local>", "http://intranet/"), "");
    EXPECT_EQ(proxy_from_lists("http=a:1", "<local>", "http://a.example/"), "a:1");
    EXPECT_EQ(proxy_from_lists("p:1", "*.x", "https://q.x/"), "");
    EXPECT_EQ(proxy_from_lists("p:1", "", "not a url"), "");
}

// --- the system's settings through WinHTTP ----------------------------------------------------

// Internet Options keeps the user's settings in one binary value, which WinHTTP (on Windows and
// in Wine) reads: version, a change counter, flags, then the proxy list, the bypass list and
// the configuration script's URL, each as a length and its bytes.
constexpr DWORD direct = 1, use_proxy = 2, use_script = 4, auto_detect = 8;
const wchar_t* const connections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

std::vector<BYTE> settings_blob(DWORD flags, const std::string& proxy, const std::string& bypass,
                                const std::string& script) {
    std::vector<BYTE> blob;
    auto dword = [&](DWORD v) {
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
        dword(static_cast<DWORD>(s.size()));
        blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(0x46);
    dword(1);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    blob.resize(blob.size() + 32, 0);
    return blob;
}

// Writes the settings for the test and puts back what was there.
class SettingsOverride {
  public:
    SettingsOverride() {
        RegCreateKeyExW(HKEY_CURRENT_USER, connections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr);
        DWORD size = 0;
        if (RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, nullptr,
                             &size) == ERROR_SUCCESS) {
            saved_.emplace(size);
            RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, saved_->data(),
                             &size);
        }
    }
    ~SettingsOverride() {
        if (saved_)
            write(*saved_);
        else
            RegDeleteValueW(key_, L"DefaultConnectionSettings");
        RegCloseKey(key_);
    }
    SettingsOverride(const SettingsOverride&) = delete;
    SettingsOverride& operator=(const SettingsOverride&) = delete;

    void write(const std::vector<BYTE>& blob) {
        ASSERT_EQ(RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                                 static_cast<DWORD>(blob.size())),
                  ERROR_SUCCESS);
    }

  private:
    HKEY key_ = nullptr;
    std::optional<std::vector<BYTE>> saved_;
};

// Serves one proxy configuration script over HTTP on 127.0.0.1 to whoever asks.
class ScriptServer {
  public:
    explicit ScriptServer(std::string script) : script_(std::move(script)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        closesocket(listener_);  // ends the accept() in serve()
        thread_.join();
        WSACleanup();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
    int requests() const { return requests_; }

  private:
    void serve() {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            ++requests_;
            const std::string response =
                "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                "Content-Length: " +
                std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
            send(client, response.data(), static_cast<int>(response.size()), 0);
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// One test for all settings, one after the other: they share the user's registry value.
TEST(SystemProxy, FollowsTheUsersSettings) {
    ScriptServer script(R"(function FindProxyForURL(url, host) {
  if (shExpMatch(host, "*.direct.example")) return "DIRECT";
  if (url.substring(0, 6) == "https:") return "PROXY secure.example:8443";
  return "PROXY pac.example:3128; DIRECT";
})");
    // A port nobody listens on: the script cannot be fetched.
    const std::string no_script = "http://127.0.0.1:9/proxy.pac";

    struct Case {
        const char* label;
        std::vector<BYTE> settings;
        const char* url;
        std::optional<std::string> proxy;
    };
    const std::string statics = "http=proxy.example:3128;https=secure.example:8443";
    const std::string bypass = "<local>;*.intranet.example";
    const std::vector<Case> cases = {
        {"nothing configured", settings_blob(direct, "", "", ""), "http://a.example/",
         std::nullopt},
        {"a proxy list that is switched off", settings_blob(direct, statics, bypass, ""),
         "http://a.example/", std::nullopt},
        {"static, http", settings_blob(direct | use_proxy, statics, bypass, ""),
         "http://a.example/x", "proxy.example:3128"},
        {"static, https", settings_blob(direct | use_proxy, statics, bypass, ""),
         "https://a.example/", "secure.example:8443"},
        {"static, bypassed by pattern", settings_blob(direct | use_proxy, statics, bypass, ""),
         "http://www.intranet.example/", ""},
        {"static, bypassed as local", settings_blob(direct | use_proxy, statics, bypass, ""),
         "http://printer/", ""},
        {"script, http", settings_blob(direct | use_script, "", "", script.url()),
         "http://a.example/", "pac.example:3128"},
        {"script, https", settings_blob(direct | use_script, "", "", script.url()),
         "https://a.example/", "secure.example:8443"},
        {"script says DIRECT", settings_blob(direct | use_script, "", "", script.url()),
         "http://h.direct.example/", ""},
        // Windows goes on with the manual settings when automatic configuration gives no
        // answer. (The detection case assumes a test network without WPAD.)
        {"script unreachable, static proxy",
         settings_blob(direct | use_proxy | use_script, "p.example:1", "", no_script),
         "http://a.example/", "p.example:1"},
        {"script unreachable, nothing else", settings_blob(direct | use_script, "", "", no_script),
         "http://a.example/", std::nullopt},
        {"detection finds nothing, static proxy",
         settings_blob(direct | use_proxy | auto_detect, "p.example:2", "", ""),
         "http://a.example/", "p.example:2"},
    };

    SettingsOverride registry;
    for (const Case& c : cases) {
        registry.write(c.settings);
        EXPECT_EQ(si::platform::system_proxy_for(c.url), c.proxy) << c.label;
    }
    EXPECT_GT(script.requests(), 0);
}

}  // namespace
