#include "platform/process.h"

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <cwctype>
#include <optional>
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

namespace {

std::wstring quoted(const std::filesystem::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

// One space before the arguments, none after the program when there are none: an installer
// that reads its command line itself may take a trailing space for an empty argument.
std::wstring with_arguments(std::wstring line, const std::wstring& arguments) {
    if (!arguments.empty())
        line += L" " + arguments;
    return line;
}

}  // namespace

std::wstring program_command_line(const std::filesystem::path& program,
                                  const std::wstring& arguments) {
    return with_arguments(quoted(program), arguments);
}

std::wstring msiexec_command_line(const std::filesystem::path& msiexec,
                                  const std::filesystem::path& package,
                                  const std::wstring& arguments) {
    return with_arguments(quoted(msiexec) + L" /i " + quoted(package), arguments);
}

Launch launch_of(const std::filesystem::path& full_path, const std::wstring& arguments,
                 const std::filesystem::path& msiexec) {
    if (is_msi_package(full_path))
        return {msiexec, msiexec_command_line(msiexec, full_path, arguments),
                with_arguments(L"/i " + quoted(full_path), arguments)};
    return {full_path, program_command_line(full_path, arguments), arguments};
}

namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
    std::string text = system_message(code);
    if (text.empty())
        text = "error " + std::to_string(code);
    throw ProcessError(what + ": " + text);
}

// Waits for the process itself (after its tree, when the tree holds it) and reads its exit
// code. The tree's end means the process has ended, but only the process handle says so for
// certain, lost notifications and all.
ExitCode wait_for(HANDLE process, const std::filesystem::path& file, const ProcessTree* tree) {
    if (tree != nullptr)
        tree->wait();
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED)
        fail("cannot wait for " + narrow(file.wstring()), GetLastError());
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        fail("cannot read the exit code of " + narrow(file.wstring()), GetLastError());
    return code;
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
            fail("cannot find the system folder", GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n);  // n is the size needed, terminator included
    }
}

// How often the tree's wait asks the job itself how many processes it still holds. Windows
// does not promise to deliver every job notification, so the count is the last word.
constexpr DWORD kTreeRecheckMs = 5000;

}  // namespace

ProcessTree::ProcessTree()
    : job_(CreateJobObjectW(nullptr, nullptr)),
      port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    if (!job_ || !port_)
        fail("cannot prepare the wait for the installer's processes", GetLastError());
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job_.get();
    association.CompletionPort = port_.get();
    if (!SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation,
                                 &association, sizeof association))
        fail("cannot prepare the wait for the installer's processes", GetLastError());
    // No kill-on-close and no other limit, only breakaway: an installer whose child asks to
    // leave any job (CREATE_BREAKAWAY_FROM_JOB) would otherwise fail to start it. That child,
    // and what it starts, is then not waited for.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        fail("cannot prepare the wait for the installer's processes", GetLastError());
}

bool ProcessTree::add(HANDLE process) {
    if (!AssignProcessToJobObject(job_.get(), process))
        return false;
    holds_processes_ = true;
    return true;
}

void ProcessTree::wait() const {
    if (!holds_processes_)
        return;
    for (;;) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        if (GetQueuedCompletionStatus(port_.get(), &message, &key, &overlapped, kTreeRecheckMs)) {
            if (key == reinterpret_cast<ULONG_PTR>(job_.get()) &&
                message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
                return;
        } else if (overlapped == nullptr && GetLastError() != WAIT_TIMEOUT) {
            fail("cannot wait for the installer's processes", GetLastError());
        }
        // A process that had already ended when it was put in never brings the count down
        // to zero, so no notification comes for it.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                      sizeof accounting, nullptr) &&
            accounting.ActiveProcesses == 0)
            return;
    }
}

UniqueHandle shell_execute(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb, ProcessTree* tree) {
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
        fail("cannot start " + narrow(path), GetLastError());
    UniqueHandle process(info.hProcess);
    if (!process)
        throw ProcessError("cannot start " + narrow(path) + ": no process was created");
    // The shell hands over a process that is already running, so whatever it started before
    // this line is not in the tree. An elevated process may also refuse to join the job of a
    // caller that is not elevated; its tree is then not waited for, only the process itself.
    if (tree != nullptr)
        tree->add(process.get());
    return process;
}

ExitCode shell_execute_and_wait(const std::filesystem::path& file, const std::wstring& parameters,
                                const wchar_t* verb, ProcessTree* tree) {
    const UniqueHandle process = shell_execute(file, parameters, verb, tree);
    return wait_for(process.get(), file, tree);
}

}  // namespace win32

ExitCode start_and_wait(const FileHold& file, const StartOptions& options) {
    // The hold's handle stays open until the process has exited. It shares reading only, so
    // while the loader opens the file by its path here, nobody can have changed, replaced or
    // renamed it since the signature check: the path still names the checked bytes.
    // Full paths everywhere: the command line names exactly the file that is held, whatever
    // directory the child searches.
    const std::filesystem::path full = std::filesystem::absolute(file.path());
    // A package is not a program; Windows installs it through msiexec, named by its full path
    // in the system folder so no other msiexec.exe can be picked up.
    const win32::Launch launch =
        win32::launch_of(full, win32::widen(options.arguments),
                         win32::is_msi_package(full) ? win32::system_directory() / L"msiexec.exe"
                                                     : std::filesystem::path());

    // The tree is made before the process, so that the process starts in it: created
    // suspended, put into the job, and only then let run, it cannot start anything outside.
    std::optional<win32::ProcessTree> tree;
    if (options.wait_for_tree)
        tree.emplace();

    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::vector<wchar_t> buffer(launch.command_line.begin(), launch.command_line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(launch.program.wstring().c_str(), buffer.data(), nullptr, nullptr, FALSE,
                        tree ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &info)) {
        const DWORD error = GetLastError();
        // The installer's manifest asks for administrator rights (or Windows' installer
        // detection decided it needs them). Only the shell can show the elevation prompt;
        // "runas" asks for elevation explicitly, which is exactly what Windows just said the
        // program needs.
        if (error == ERROR_ELEVATION_REQUIRED)
            return win32::shell_execute_and_wait(launch.program, launch.parameters, L"runas",
                                                 tree ? &*tree : nullptr);
        win32::fail("cannot start " + win32::narrow(full.wstring()), error);
    }
    win32::UniqueHandle process(info.hProcess);
    win32::UniqueHandle thread(info.hThread);
    if (tree) {
        // Where the system refuses (Windows 7 nests no jobs, so a caller that runs in a job
        // of its own cannot use another), the installer still runs, and only it is waited for.
        tree->add(process.get());
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const DWORD error = GetLastError();
            TerminateProcess(process.get(), 1);  // it has not run a single instruction
            win32::fail("cannot start " + win32::narrow(full.wstring()), error);
        }
    }
    return win32::wait_for(process.get(), full, tree ? &*tree : nullptr);
}

bool is_exit_code(ExitCode reported, std::uint32_t code) {
    return reported == code;
}

std::string exit_code_text(ExitCode code) {
    return win32::system_message(code);
}

}  // namespace si::platform
