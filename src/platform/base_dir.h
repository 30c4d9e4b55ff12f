#pragma once

#include <filesystem>

namespace si::platform {

// The directory that holds the running executable, whatever the current directory is.
// Throws std::runtime_error when the operating system cannot tell.
std::filesystem::path executable_dir();

}  // namespace si::platform
