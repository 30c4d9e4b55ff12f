#include "platform/process.h"

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <cwctype>
#include <vector>

#include "platform/windows/process_internal.h"
#include "platform/windows/win32.h"

// Windows' answer when a program's manifest asks for administrator rights; older mingw-w64
// headers do not name it.
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

namespace si::platform {

namespace win32 {

bool is_msi_package(const std::filesystem::path& file) {
    std::wstring extension = file.extension().wstring();
    for (wchar_t& c : extension)
        c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".msi";
}

std::wstring program_command_line(const std::filesystem::path& program) {
    return L"\"" + program.wstring() + L"\"";
}

std::wstring msiexec_command_line(const std::filesystem::path& msiexec,
                                  const std::filesystem::path& package) {
    return L"\"" + msiexec.wstring() + L"\" /i \"" + package.wstring() + L"\"";
}

namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
    std::string text = system_message(code);
    if (text.empty())
        text = "error " + std::to_string(code);
    throw ProcessError(what + ": " + text);
}

int wait_for(HANDLE process, const std::filesystem::path& file) {
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED)
        fail("Cannot wait for " + narrow(file.wstring()), GetLastError());
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        fail("Cannot read the exit code of " + narrow(file.wstring()), GetLastError());
    return static_cast<int>(code);
}

// COM for the shell call: ShellExecuteExW may hand the work to shell extensions, which want
// an apartment on the calling thread. The job thread has none of its own.
class ComApartment {
  public:
    ComApartment()
        : initialized_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComApartment() {
        if (initialized_)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    bool initialized_;
};

std::filesystem::path system_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0)
            fail("Cannot find the system folder", GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n);  // n is the size needed, terminator included
    }
}

}  // namespace

UniqueHandle shell_execute(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb) {
    // The apartment lives only as long as the call: the wait that follows can last for hours,
    // and a thread that holds a single-threaded apartment must pump messages meanwhile, or it
    // stalls every COM caller that wants it.
    ComApartment com;
    const std::wstring path = file.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS: we need the process to wait for. NOASYNC: the job thread runs no message
    // loop, so the call must be finished when it returns. FLAG_NO_UI: a refusal (the user
    // declines the prompt) comes back as an error for the status line instead of a second
    // dialog; the elevation prompt itself is not affected.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = path.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        fail("Cannot start " + narrow(path), GetLastError());
    UniqueHandle process(info.hProcess);
    if (!process)
        throw ProcessError("Cannot start " + narrow(path) + ": no process was created");
    return process;
}

int shell_execute_and_wait(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb) {
    const UniqueHandle process = shell_execute(file, parameters, verb);
    return wait_for(process.get(), file);
}

}  // namespace win32

int start_and_wait(const FileHold& file) {
    // The hold's handle stays open until the process has exited. It shares reading only, so
    // while the loader opens the file by its path here, nobody can have changed, replaced or
    // renamed it since the signature check: the path still names the checked bytes.
    // Full paths everywhere: the command line names exactly the file that is held, whatever
    // directory the child searches.
    const std::filesystem::path full = std::filesystem::absolute(file.path());

    std::filesystem::path program = full;
    std::wstring command_line;
    std::wstring parameters;
    if (win32::is_msi_package(full)) {
        // A package is not a program; Windows installs it through msiexec, named by its full
        // path in the system folder so no other msiexec.exe can be picked up.
        program = win32::system_directory() / L"msiexec.exe";
        command_line = win32::msiexec_command_line(program, full);
        parameters = L"/i " + win32::program_command_line(full);
    } else {
        command_line = win32::program_command_line(full);
    }

    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.wstring().c_str(), buffer.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
        const DWORD error = GetLastError();
        // The installer's manifest asks for administrator rights (or Windows' installer
        // detection decided it needs them). Only the shell can show the elevation prompt;
        // "runas" asks for elevation explicitly, which is exactly what Windows just said the
        // program needs.
        if (error == ERROR_ELEVATION_REQUIRED)
            return win32::shell_execute_and_wait(program, parameters, L"runas");
        win32::fail("Cannot start " + win32::narrow(full.wstring()), error);
    }
    win32::UniqueHandle process(info.hProcess);
    win32::UniqueHandle thread(info.hThread);
    return win32::wait_for(process.get(), full);
}

}  // namespace si::platform
