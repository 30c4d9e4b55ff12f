#pragma once

#include <string>

namespace si::platform {

// Tells the user why the program could not start. Always writes the message to standard
// error; on Windows, where a windowed program usually has no console, it also shows it in a
// message box. `message` is UTF-8.
void report_startup_failure(const std::string& message);

}  // namespace si::platform
