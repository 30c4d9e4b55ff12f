#include "platform/windows/proxy_lists.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "platform/text.h"

namespace si::platform::win32 {

namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int default_port(std::string_view scheme) {
    if (scheme == "https")
        return 443;
    if (scheme == "ftp")
        return 21;
    return 80;
}

// Splits "host:port", "[v6]:port", "host" and "[v6]" into host (no brackets) and port text.
void split_host_port(std::string_view authority, std::string_view& host, std::string_view& port) {
    port = {};
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            host = authority.substr(1);
            return;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
        return;
    }
    const size_t colon = authority.rfind(':');
    // More than one colon without brackets is a bare IPv6 address, which has no port.
    if (colon == std::string_view::npos || authority.find(':') != colon) {
        host = authority;
        return;
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
}

std::optional<int> parse_port(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535)
        return std::nullopt;
    return value;
}

// "*" matches any run of characters, everything else itself; both sides are lower case.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "::1")
        return true;
    // 127.0.0.0/8, written as a dotted address.
    if (host.substr(0, 4) != "127.")
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return c == '.' || std::isdigit(static_cast<unsigned char>(c));
    });
}

// One proxy entry's server, made into what libcurl takes. Empty when it names nothing.
std::string proxy_server(std::string_view server, bool socks) {
    if (!socks && starts_with_ignoring_case(server, "http://"))
        server.remove_prefix(7);
    while (!server.empty() && server.back() == '/')
        server.remove_suffix(1);
    if (server.empty())
        return {};
    std::string prefix;
    const size_t scheme_end = server.find("://");
    if (scheme_end != std::string_view::npos) {
        // Another proxy protocol named by the user (e.g. https://): libcurl knows the
        // scheme's own default port, so leave the entry as it is.
        return ascii_lower(server.substr(0, scheme_end)) + std::string(server.substr(scheme_end));
    }
    std::string_view host, port;
    split_host_port(server, host, port);
    if (host.empty())
        return {};
    std::string out = socks ? "socks4://" : "";
    out += server;
    if (port.empty())
        out += socks ? ":1080" : ":80";
    return out;
}

}  // namespace

std::optional<UrlTarget> parse_url_target(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    UrlTarget target;
    target.scheme = ascii_lower(url.substr(0, scheme_end));
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host, port;
    split_host_port(authority, host, port);
    if (host.empty())
        return std::nullopt;
    target.host = ascii_lower(host);
    if (port.empty()) {
        target.port = default_port(target.scheme);
    } else {
        auto value = parse_port(port);
        if (!value)
            return std::nullopt;
        target.port = *value;
    }
    return target;
}

std::string proxy_for_scheme(std::string_view proxy_list, std::string_view scheme) {
    std::string own, generic, socks;
    for (std::string_view entry : split(proxy_list, "; \t\r\n")) {
        const size_t equals = entry.find('=');
        const size_t scheme_mark = entry.find("://");
        if (equals == std::string_view::npos ||
            (scheme_mark != std::string_view::npos && scheme_mark < equals)) {
            // A configuration script's "DIRECT" fallback names no proxy.
            if (ascii_lower(entry) == "direct")
                continue;
            if (generic.empty())
                generic = proxy_server(entry, false);
            continue;
        }
        const std::string key = ascii_lower(entry.substr(0, equals));
        const std::string_view server = entry.substr(equals + 1);
        if (key == "socks") {
            if (socks.empty())
                socks = proxy_server(server, true);
        } else if (key == scheme) {
            if (own.empty())
                own = proxy_server(server, false);
        }
    }
    if (!own.empty())
        return own;
    if (!generic.empty())
        return generic;
    return socks;
}

bool bypassed(std::string_view bypass_list, const UrlTarget& target) {
    if (is_loopback(target.host))
        return true;
    for (std::string_view raw : split(bypass_list, ";, \t\r\n")) {
        std::string entry = ascii_lower(raw);
        if (entry == "<local>") {
            if (target.host.find('.') == std::string::npos &&
                target.host.find(':') == std::string::npos)
                return true;
            continue;
        }
        std::string_view pattern = entry;
        const size_t scheme_end = pattern.find("://");
        if (scheme_end != std::string_view::npos) {
            if (pattern.substr(0, scheme_end) != target.scheme)
                continue;
            pattern.remove_prefix(scheme_end + 3);
        }
        std::string_view host, port;
        split_host_port(pattern, host, port);
        if (!port.empty()) {
            auto value = parse_port(port);
            if (!value || *value != target.port)
                continue;
        }
        if (wildcard_match(host, target.host))
            return true;
    }
    return false;
}

std::string proxy_from_lists(std::string_view proxy_list, std::string_view bypass_list,
                             std::string_view url) {
    const auto target = parse_url_target(url);
    if (!target || bypassed(bypass_list, *target))
        return {};
    return proxy_for_scheme(proxy_list, target->scheme);
}

}  // namespace si::platform::win32
