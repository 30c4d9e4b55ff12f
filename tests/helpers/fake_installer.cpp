// Stands in for an installer in tests, on POSIX and on Windows. Run with its own path as
// argv[0], it
//   1. sleeps for N milliseconds if the file "<argv[0]>.sleep" holds the number N,
//   2. then appends one line to "<argv[0]>.ran":
//        argc=<argc>\targv0=<argv[0]>\tcwd=<current directory>\tfds=<descriptors above 2>
//      where the last field lists the open descriptors other than 0-2, comma-separated
//      ("fds=" when there are none; "fds=?" where they cannot be listed),
//   3. writes the arguments it got, one a line, into "<argv[0]>.args",
//   4. and exits with the code in "<argv[0]>.code" if that file exists, otherwise 0.
// Its arguments may also say:
//   --exit N          exit with N instead
//   --grandchild MS   start a copy of itself that outlives it: the copy waits MS milliseconds
//                     and then creates "<argv[0]>.grandchild"
// The line is written after the sleep, so a caller that returns before this program has
// exited finds no line yet.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/types.h>
extern char** environ;
#endif
#ifdef __linux__
#include <dirent.h>
#endif

namespace {

// long long, not long: long has 32 bits on Windows, and exit codes there use all 32 unsigned
// ones (3221225477 is 0xC0000005).
long long read_number(const std::string& path, long long fallback) {
    std::ifstream in(path);
    long long value = 0;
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

// Starts `self --outlive MS` and does not wait for it.
void start_grandchild(const std::string& self, const std::string& ms) {
#ifdef _WIN32
    std::wstring command = L"\"" + std::filesystem::path(self).wstring() + L"\" --outlive " +
                           std::filesystem::path(ms).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
#else
    std::string program = self;
    std::string flag = "--outlive";
    std::string wait = ms;
    char* argv[] = {program.data(), flag.data(), wait.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr)
        return 99;
    const std::string self = argv[0];
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--outlive") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[1].c_str())));
        std::ofstream(self + ".grandchild") << "done";
        return 0;
    }
    // Listed first, before this program opens files of its own.
    const std::string fds = open_descriptors();

    const long long sleep_ms = read_number(self + ".sleep", 0);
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
    {
        std::ofstream out(self + ".args", std::ios::binary | std::ios::trunc);
        for (const std::string& arg : args)
            out << arg << "\n";
    }
    long long code = read_number(self + ".code", 0);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--exit")
            code = std::strtoll(args[i + 1].c_str(), nullptr, 10);
        else if (args[i] == "--grandchild")
            start_grandchild(self, args[i + 1]);
    }
    return static_cast<int>(code);
}
