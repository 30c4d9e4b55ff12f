#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/windows/win32.h"

namespace si::platform::win32 {

// Whether the file is started through msiexec: its extension is ".msi", in any letter case,
// as Windows itself compares extensions.
bool is_msi_package(const std::filesystem::path& file);

// The command line that runs `program` with `arguments`: the quoted full path, then the
// arguments as they stand after one space (nothing when they are empty). Windows paths cannot
// contain a double quote, so quoting needs no escapes.
std::wstring program_command_line(const std::filesystem::path& program,
                                  const std::wstring& arguments = {});

// `"<msiexec>" /i "<package>"` and the arguments: installs the package with its own user
// interface unless the arguments say otherwise.
std::wstring msiexec_command_line(const std::filesystem::path& msiexec,
                                  const std::filesystem::path& package,
                                  const std::wstring& arguments = {});

// How a file is started: the program that runs, its whole command line for CreateProcessW,
// and the same without the program for ShellExecuteExW, which quotes the program itself.
struct Launch {
    std::filesystem::path program;
    std::wstring command_line;
    std::wstring parameters;
};
// `msiexec` is the msiexec.exe a package runs with; only packages use it.
Launch launch_of(const std::filesystem::path& full_path, const std::wstring& arguments,
                 const std::filesystem::path& msiexec);

// A job object whose completion port says when the last process in it has ended: a process
// put into it brings every process it starts from then on, and theirs. Closing it ends
// nobody. Throws ProcessError when the system cannot make one.
class ProcessTree {
  public:
    ProcessTree();

    // Puts a process into the tree; false when the system refuses (the process runs on
    // outside it, and wait() does not wait for it).
    bool add(HANDLE process);
    // Whether a process was put into the tree.
    bool holds_processes() const { return holds_processes_; }
    // Waits with no time limit until no process is left in the tree; returns at once when
    // none was put into it.
    void wait() const;

  private:
    UniqueHandle job_;
    UniqueHandle port_;
    bool holds_processes_ = false;
};

// Starts `file` with `parameters` through the shell with `verb` ("runas" asks for elevation)
// and returns the process, put into `tree` when one is given as soon as the shell hands it
// over. The COM apartment the shell needs is closed again before it returns. Throws
// ProcessError.
UniqueHandle shell_execute(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb, ProcessTree* tree = nullptr);

// shell_execute, then waits until the process has exited (and, when `tree` holds it, every
// process in the tree) and returns its exit code.
ExitCode shell_execute_and_wait(const std::filesystem::path& file, const std::wstring& parameters,
                                const wchar_t* verb, ProcessTree* tree = nullptr);

}  // namespace si::platform::win32
