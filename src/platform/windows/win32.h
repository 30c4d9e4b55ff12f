#pragma once

// Small helpers shared by the Windows platform units: UTF-8 <-> UTF-16, the system's own
// error texts, and RAII owners for kernel handles.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace si::platform::win32 {

// UTF-8 -> UTF-16. Invalid sequences become U+FFFD, so a message is never lost.
std::wstring widen(std::string_view utf8);
// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for a Win32 error or an HRESULT, in UTF-8, without the trailing line
// break the system appends. Empty when the system has no text for the code.
std::string system_message(DWORD code);

// An error category whose message() is system_message(), with "error <n>" when there is none.
// std::system_error(std::error_code(code, win32::category()), "cannot open X") then reads
// "cannot open X: The system cannot find the file specified."
const std::error_category& category();
std::error_code last_error_code();

struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
// Owns a kernel handle (file, process, thread, pipe).
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Whether the process runs under Wine rather than Windows.
bool running_under_wine();

}  // namespace si::platform::win32
