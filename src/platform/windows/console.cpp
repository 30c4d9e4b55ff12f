#include "platform/console.h"

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <vector>

#include "platform/windows/console_stream.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace win32 {

StreamKind classify(HANDLE stream) {
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
        return StreamKind::none;
    const DWORD type = GetFileType(stream);
    DWORD mode = 0;
    if (type == FILE_TYPE_CHAR && GetConsoleMode(stream, &mode))
        return StreamKind::console;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
        return StreamKind::redirected;
    return StreamKind::none;  // a handle that is no longer valid
}

}  // namespace win32

namespace {

DWORD standard_handle(Stream stream) {
    return stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return {};
    const std::unique_ptr<wchar_t*, decltype(&LocalFree)> owner(wide, &LocalFree);
    std::vector<std::string> result;
    for (int i = 1; i < count; ++i)
        result.push_back(win32::narrow(wide[i]));
    return result;
}

void attach_console() {
    std::vector<DWORD> nowhere;
    for (const DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (win32::classify(GetStdHandle(id)) == win32::StreamKind::none)
            nowhere.push_back(id);
    }
    // Started from Explorer there is no parent console, and the streams stay nowhere.
    if (nowhere.empty() || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    for (const DWORD id : nowhere) {
        // A handle of its own for each, so that closing one stream leaves the other.
        const HANDLE console =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (console != INVALID_HANDLE_VALUE)
            SetStdHandle(id, console);
    }
}

void print_line(Stream stream, std::string_view line) {
    const HANDLE handle = GetStdHandle(standard_handle(stream));
    switch (win32::classify(handle)) {
        case win32::StreamKind::console: {
            // The console takes UTF-16 whatever its code page, so non-ASCII names show right.
            const std::wstring wide = win32::widen(line) + L"\r\n";
            DWORD written = 0;
            WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
            return;
        }
        case win32::StreamKind::redirected: {
            // Whoever reads a file or a pipe gets the program's own encoding, UTF-8.
            std::string text(line);
            text += "\r\n";
            for (std::string_view left = text; !left.empty();) {
                const DWORD chunk =
                    left.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left.size());
                DWORD written = 0;
                if (!WriteFile(handle, left.data(), chunk, &written, nullptr) || written == 0)
                    return;  // nobody reads it any more (a closed pipe): the log still has it
                left.remove_prefix(written);
            }
            return;
        }
        case win32::StreamKind::none:
            return;
    }
}

}  // namespace si::platform
