#include "platform/startup_report.h"

#include "platform/windows/startup_report_rules.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace {

enum class ErrorStream { none, console, redirected };

// Where standard error goes. A windowed program started from Explorer has no handle at all;
// one started with its output redirected has a file or a pipe, or a character device such as
// NUL that somebody chose on purpose.
ErrorStream classify(HANDLE err) {
    if (err == nullptr || err == INVALID_HANDLE_VALUE)
        return ErrorStream::none;
    const DWORD type = GetFileType(err);
    DWORD mode = 0;
    if (type == FILE_TYPE_CHAR && GetConsoleMode(err, &mode))
        return ErrorStream::console;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
        return ErrorStream::redirected;
    return ErrorStream::none;  // a handle that is no longer valid
}

}  // namespace

void report_startup_failure(const std::string& message) {
    const std::string line = "setup-installers: " + message + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const ErrorStream stream = classify(err);
    if (stream == ErrorStream::console) {
        // The console takes UTF-16 whatever its code page, so non-ASCII names show right.
        const std::wstring wide = win32::widen(line);
        DWORD written = 0;
        WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else if (stream == ErrorStream::redirected) {
        // Whoever reads a file or a pipe gets the program's own encoding, UTF-8.
        DWORD written = 0;
        WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    const bool has_console = stream == ErrorStream::console || GetConsoleWindow() != nullptr;
    if (win32::should_show_message_box(has_console, stream == ErrorStream::redirected)) {
        MessageBoxW(nullptr, win32::widen(message).c_str(), L"Setup Installers",
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
}

}  // namespace si::platform
