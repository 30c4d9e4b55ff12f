#pragma once

#include <filesystem>
#include <optional>

namespace si {

// The window program: start-up, the main window and its event loop, with the catalogue and
// the installers folder the command line chose (nullopt: the ones beside the program). Ends
// the process when the main window is closed, without waiting for jobs that still run.
[[noreturn]] void run_program(int argc, char** argv,
                              const std::optional<std::filesystem::path>& catalogue = {},
                              const std::optional<std::filesystem::path>& folder = {});

// Ends the process with `status` once the event loop has returned. Job threads may still be
// in a transfer or waiting for an installer: they are not waited for, and no static
// destructor runs underneath them.
[[noreturn]] void end_program(int status);

}  // namespace si
