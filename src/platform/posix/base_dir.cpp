#include "platform/base_dir.h"

#include <system_error>

namespace si::platform {

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw std::system_error(ec, "Cannot find the program's own directory");
    return exe.parent_path();
}

}  // namespace si::platform
