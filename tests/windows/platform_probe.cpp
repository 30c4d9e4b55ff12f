// A small program the Windows tests start as a process of its own:
//   platform_probe.exe base-dir OUTFILE   writes executable_dir() (UTF-8) into OUTFILE
//   platform_probe.exe report MESSAGE      calls report_startup_failure(MESSAGE)
//   platform_probe.exe exit CODE           exits with CODE
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base_dir.h"
#include "platform/startup_report.h"
#include "platform/windows/win32.h"

int wmain(int argc, wchar_t** argv) {
    using namespace si::platform;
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
