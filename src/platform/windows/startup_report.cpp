#include "platform/startup_report.h"

#include "platform/console.h"
#include "platform/windows/console_stream.h"
#include "platform/windows/startup_report_rules.h"
#include "platform/windows/win32.h"

namespace si::platform {

void report_startup_failure(const std::string& message) {
    print_line(Stream::err, "setup-installers: " + message);
    const win32::StreamKind stream = win32::classify(GetStdHandle(STD_ERROR_HANDLE));
    const bool has_console = stream == win32::StreamKind::console || GetConsoleWindow() != nullptr;
    if (win32::should_show_message_box(has_console, stream == win32::StreamKind::redirected)) {
        MessageBoxW(nullptr, win32::widen(message).c_str(), L"Setup Installers",
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
}

}  // namespace si::platform
