#pragma once

// What the Windows tests share: where the fixtures are, the probe program, and starting a
// process with its standard error captured.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/win32.h"
#include "temp_dir.h"

namespace si::test {

inline std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(SI_FIXTURE_DIR).make_preferred() / name;
}

inline std::filesystem::path probe_exe() {
    return std::filesystem::path(SI_PROBE_EXE).make_preferred();
}

struct Finished {
    DWORD exit_code = 0;
};

// Runs `program` with `command_line`, its standard error (and output) going to `err`, which
// must be inheritable (or null for none), in `cwd` (empty: ours), and waits for it.
inline Finished run_process(const std::filesystem::path& program, std::wstring command_line,
                            HANDLE err = nullptr, const std::filesystem::path& cwd = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (err != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = err;
        startup.hStdError = err;
    }
    PROCESS_INFORMATION info{};
    std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
    buffer.push_back(L'\0');
    if (!CreateProcessW(program.wstring().c_str(), buffer.data(), nullptr, nullptr, err != nullptr,
                        CREATE_NO_WINDOW, nullptr, cwd.empty() ? nullptr : cwd.wstring().c_str(),
                        &startup, &info))
        throw std::runtime_error("CreateProcessW failed: " +
                                 platform::win32::system_message(GetLastError()));
    platform::win32::UniqueHandle process(info.hProcess), thread(info.hThread);
    if (WaitForSingleObject(info.hProcess, 60 * 1000) != WAIT_OBJECT_0)
        throw std::runtime_error("the process did not finish within a minute");
    Finished done;
    GetExitCodeProcess(info.hProcess, &done.exit_code);
    return done;
}

inline std::wstring quoted(const std::filesystem::path& p) {
    return L"\"" + p.wstring() + L"\"";
}

}  // namespace si::test
