// A small program the Windows tests start as a process of its own:
//   platform_probe.exe base-dir OUTFILE   writes executable_dir() (UTF-8) into OUTFILE
//   platform_probe.exe report MESSAGE      calls report_startup_failure(MESSAGE)
//   platform_probe.exe exit CODE           exits with CODE
//   platform_probe.exe                     (no arguments, as start_and_wait runs a program)
//                                          writes its current directory (UTF-8) into
//                                          started.txt beside itself and exits with 7
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base_dir.h"
#include "platform/startup_report.h"
#include "platform/windows/win32.h"

int wmain(int argc, wchar_t** argv) {
    using namespace si::platform;
    if (argc == 1) {
        std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
        cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
        std::ofstream(executable_dir() / L"started.txt", std::ios::binary) << win32::narrow(cwd);
        return 7;
    }
    if (argc != 3)
        return 2;
    const std::wstring command = argv[1];
    if (command == L"base-dir") {
        const std::string dir = win32::narrow(executable_dir().wstring());
        std::ofstream(argv[2], std::ios::binary) << dir;
        return 0;
    }
    if (command == L"report") {
        report_startup_failure(win32::narrow(argv[2]));
        return 1;
    }
    if (command == L"exit")
        return std::stoi(argv[2]);
    return 2;
}
