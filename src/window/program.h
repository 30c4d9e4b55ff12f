#pragma once

namespace si {

// The whole program: start-up, the main window and its event loop. Ends the process when
// the main window is closed, without waiting for jobs that still run.
[[noreturn]] void run_program(int argc, char** argv);

// Ends the process with `status` once the event loop has returned. Job threads may still be
// in a transfer or waiting for an installer: they are not waited for, and no static
// destructor runs underneath them.
[[noreturn]] void end_program(int status);

}  // namespace si
