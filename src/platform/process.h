#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_hold.h"

namespace si::platform {

// Thrown when a program cannot be started or waited for; what() is the system's description.
class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A process's exit code as the system reports it: all 32 bits on Windows; on POSIX the exit
// status (0-255), or 128 and the number of the signal that ended the process.
using ExitCode = std::uint32_t;

struct StartOptions {
    // Put on the command line after the program's quoted path (after `msiexec.exe /i
    // "<package>"` for a package) as they stand: a Windows program reads its command line
    // itself, and an installer's own syntax (NSIS's "/D=C:\Program Files\X", last and
    // unquoted) has no other form. On POSIX they are split as a Windows program's C runtime
    // would split them (see split_arguments).
    std::string arguments;
    // Waits until every process that the installer started has ended too, not only the
    // installer itself.
    bool wait_for_tree = false;
};

// Starts the held file as a process of its own, without a command shell, in the current
// working directory, and waits with no time limit until that process has exited (with
// `wait_for_tree`, its descendants too). Returns its exit code.
//
// Windows: CreateProcessW; ShellExecuteExW (the elevation prompt) when Windows answers that
// elevation is required; a ".msi" runs as `msiexec.exe /i "<full path>"`; the tree is waited
// for through a job object.
// POSIX: the held file is made executable (a download is saved without that bit) and started
// with posix_spawn; the tree is its own process group.
ExitCode start_and_wait(const FileHold& file, const StartOptions& options = {});

// Whether the reported exit code `reported` is the exit code `code`: the same number on
// Windows; on POSIX, where an exit status keeps only its low 8 bits, that byte of `code`
// (3010 is 194 there), which is also what a Windows program run through Wine reports.
bool is_exit_code(ExitCode reported, std::uint32_t code);

// The system's description of `code` as an error code, where it has one (Windows'
// FormatMessage); empty otherwise.
std::string exit_code_text(ExitCode code);

// `arguments` split into arguments as the Microsoft C runtime splits the part of a command
// line after the program: white space separates arguments outside double quotes; 2n
// backslashes before a double quote are n backslashes and the quote opens or closes a quoted
// part, 2n+1 are n backslashes and a literal quote; other backslashes are literal; inside a
// quoted part, two double quotes are one literal quote and the part goes on. (Shell32's
// CommandLineToArgvW agrees, except that it ends the quoted part after those two quotes.)
std::vector<std::string> split_arguments(std::string_view arguments);

}  // namespace si::platform
