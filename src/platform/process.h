#pragma once

#include <stdexcept>

#include "platform/file_hold.h"

namespace si::platform {

// Thrown when a program cannot be started or waited for; what() is the system's description.
class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Starts the held file as a process of its own, without a command shell and without
// arguments, in the current working directory, and waits with no time limit until that
// process has exited. Returns its exit code, which callers may ignore.
//
// Windows: CreateProcessW; ShellExecuteExW (the elevation prompt) when Windows answers that
// elevation is required; a ".msi" runs as `msiexec.exe /i "<full path>"`.
// POSIX: posix_spawn and waitpid.
int start_and_wait(const FileHold& file);

}  // namespace si::platform
