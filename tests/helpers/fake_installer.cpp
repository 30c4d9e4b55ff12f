// Stands in for an installer in tests. Run with its own path as argv[0], it
//   1. sleeps for N milliseconds if the file "<argv[0]>.sleep" holds the number N,
//   2. then appends one line to "<argv[0]>.ran":
//        argc=<argc>\targv0=<argv[0]>\tcwd=<current directory>\tfds=<descriptors above 2>
//      where the last field lists the open descriptors other than 0-2, comma-separated
//      ("fds=" when there are none; "fds=?" where they cannot be listed),
//   3. and exits with the code in "<argv[0]>.code" if that file exists, otherwise 0.
// The line is written after the sleep, so a caller that returns before this program has
// exited finds no line yet.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <dirent.h>

#include <cstdlib>
#endif

namespace {

long read_number(const std::string& path, long fallback) {
    std::ifstream in(path);
    long value = 0;
    if (in >> value)
        return value;
    return fallback;
}

std::string open_descriptors() {
#ifdef __linux__
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return "?";
    std::string list;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own)
            continue;
        if (!list.empty())
            list += ',';
        list += entry->d_name;
    }
    ::closedir(dir);
    return list;
#else
    return "?";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr)
        return 99;
    const std::string self = argv[0];
    // Listed first, before this program opens files of its own.
    const std::string fds = open_descriptors();

    const long sleep_ms = read_number(self + ".sleep", 0);
    if (sleep_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));

    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    {
        std::ofstream ran(self + ".ran", std::ios::app);
        ran << "argc=" << argc << "\targv0=" << self << "\tcwd=" << cwd << "\tfds=" << fds << "\n";
        if (!ran)
            return 98;
    }
    return static_cast<int>(read_number(self + ".code", 0));
}
