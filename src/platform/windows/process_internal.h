#pragma once

#include <filesystem>
#include <string>

#include "platform/windows/win32.h"

namespace si::platform::win32 {

// Whether the file is started through msiexec: its extension is ".msi", in any letter case,
// as Windows itself compares extensions.
bool is_msi_package(const std::filesystem::path& file);

// The command line that runs `program` with no arguments: the quoted full path. Windows paths
// cannot contain a double quote, so quoting needs no escapes.
std::wstring program_command_line(const std::filesystem::path& program);

// `"<msiexec>" /i "<package>"`: installs the package with its own user interface.
std::wstring msiexec_command_line(const std::filesystem::path& msiexec,
                                  const std::filesystem::path& package);

// Starts `file` with `parameters` through the shell with `verb` ("runas" asks for elevation)
// and returns the process. The COM apartment the shell needs is closed again before it
// returns. Throws ProcessError.
UniqueHandle shell_execute(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb);

// shell_execute, then waits until the process has exited and returns its exit code.
int shell_execute_and_wait(const std::filesystem::path& file, const std::wstring& parameters,
                           const wchar_t* verb);

}  // namespace si::platform::win32
