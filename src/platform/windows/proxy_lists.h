#pragma once

// The parts of the Windows proxy settings that are plain text rules: the proxy list and the
// bypass list as the Internet Options dialog stores them (and WinHTTP hands them back), and
// the choice they make for one URL. Kept free of any system call so the rules are tested on
// their own.

#include <optional>
#include <string>
#include <string_view>

namespace si::platform::win32 {

// What a proxy decision needs to know about a URL. Scheme and host are lower case; the host
// has no brackets around an IPv6 literal; the port is the URL's own or the scheme's default.
struct UrlTarget {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<UrlTarget> parse_url_target(std::string_view url);

// The proxy that a proxy list names for `scheme`, as libcurl takes it ("host:port", or
// "socks4://host:port" for a SOCKS entry); "" when the list names none for that scheme, which
// Windows takes as a direct connection.
//
// The list is entries separated by semicolons or white space, each `[<scheme>=][http://]
// host[:port]`: an entry for the URL's own scheme wins, then one without a scheme (it serves
// every scheme), then a "socks=" entry. A missing port is 80, Windows' default for a proxy
// (libcurl would otherwise assume 1080), and 1080 for SOCKS. A "DIRECT" entry, which a
// configuration script may add as a fallback, names no proxy.
std::string proxy_for_scheme(std::string_view proxy_list, std::string_view scheme);

// Whether the bypass list sends `target` past the proxy. Entries are separated by
// semicolons, commas or white space and compared without regard to letter case; each is a
// host pattern where "*" matches any run of characters, optionally with a "<scheme>://" in
// front and a ":<port>" behind, both of which must then match too. "<local>" matches every
// host name without a dot. Loopback hosts (localhost, 127.x.x.x, ::1) are always direct: a
// proxy elsewhere cannot reach this machine's own loopback services.
bool bypassed(std::string_view bypass_list, const UrlTarget& target);

// The whole static decision for `url`: "" for a direct connection, else the proxy.
std::string proxy_from_lists(std::string_view proxy_list, std::string_view bypass_list,
                             std::string_view url);

}  // namespace si::platform::win32
