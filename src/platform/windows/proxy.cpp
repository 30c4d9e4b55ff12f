#include "platform/proxy.h"

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <memory>

#include "platform/windows/proxy_lists.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace {

// WinHTTP hands out its strings in GlobalAlloc'ed memory.
struct GlobalFreer {
    void operator()(wchar_t* p) const noexcept { GlobalFree(p); }
};
using GlobalString = std::unique_ptr<wchar_t, GlobalFreer>;

struct InternetCloser {
    void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

std::string text(const GlobalString& s) {
    return s ? win32::narrow(s.get()) : std::string();
}

// The answer of automatic configuration (WPAD and/or a configuration script), or nullopt
// when it gives none, in which case Windows goes on with the manual settings.
std::optional<std::string> automatic_proxy(const std::string& url, bool auto_detect,
                                           const wchar_t* script_url) {
    UniqueInternet session(WinHttpOpen(L"setup-installers", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return std::nullopt;
    // A detection that finds nothing on a network without WPAD must not hold up the download
    // for long: a few seconds each for resolving, connecting and fetching the script.
    WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000);

    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (script_url != nullptr && *script_url != L'\0') {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url;
    }
    options.fAutoLogonIfChallenged = TRUE;

    WINHTTP_PROXY_INFO info{};
    const std::wstring wide_url = win32::widen(url);
    if (!WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info))
        return std::nullopt;
    GlobalString proxy(info.lpszProxy);
    GlobalString bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy)
        return std::string();  // the script said DIRECT
    return win32::proxy_from_lists(text(proxy), text(bypass), url);
}

}  // namespace

std::optional<std::string> system_proxy_for(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    GlobalString script(config.lpszAutoConfigUrl);
    GlobalString proxy(config.lpszProxy);
    GlobalString bypass(config.lpszProxyBypass);

    if (config.fAutoDetect || script) {
        if (auto chosen = automatic_proxy(url, config.fAutoDetect, script.get()))
            return chosen;
    }
    if (proxy && *proxy.get() != L'\0')
        return win32::proxy_from_lists(text(proxy), text(bypass), url);
    return std::nullopt;
}

}  // namespace si::platform
