// The POSIX process start: posix_spawn of the held file through its descriptor, then waitpid.

#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/libc_features.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace si::platform {

namespace {

// The descriptor under which the child sees the held file, and the path that names it there.
constexpr int kChildFileFd = 3;
constexpr const char* kChildFilePath = "/dev/fd/3";

using posix::errno_text;
using posix::FileActions;
using posix::SpawnAttr;
using posix::UniqueFd;

// Makes the held file executable for those who may read it: a download is saved without that
// bit, and only the file that was checked gets it, just before it starts.
void make_executable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    mode_t mode = st.st_mode | S_IXUSR;
    if (mode & S_IRGRP)
        mode |= S_IXGRP;
    if (mode & S_IROTH)
        mode |= S_IXOTH;
    if (mode != st.st_mode)
        ::fchmod(fd, mode & 07777);  // a file of another owner keeps its mode, and may not start
}

// Whether a process of the group `group` is still running (zombies do not count: a process
// whose parent ended waits for the system to reap it).
bool group_is_running(pid_t group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return true;  // no way to tell zombies apart: the signal's answer stands
    bool running = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::ifstream stat("/proc/" + std::string(name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(line.substr(end + 1));
        char state = 0;
        long parent = 0;
        long process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group && state != 'Z' &&
            state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

}  // namespace

ExitCode start_and_wait(const FileHold& file, const StartOptions& options) {
    const std::string name = file.path().filename().string();
    const auto fail = [&](int error) {
        throw ProcessError("cannot start " + name + ": " + errno_text(error));
    };
    make_executable(file.native_handle());

    // The child executes /dev/fd/3, which the kernel resolves after the file actions, in the
    // child: that is the held file, whatever the path names by now. The source descriptor is
    // first copied above 3 so that the dup2 below is a real copy (which clears close-on-exec)
    // even if the hold itself is descriptor 3.
    const UniqueFd source(::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, kChildFileFd + 1));
    if (!source)
        fail(errno);

    FileActions fa;
    if (const int rc = posix_spawn_file_actions_adddup2(&fa.actions, source.get(), kChildFileFd))
        fail(rc);
#ifdef SI_HAVE_SPAWN_CLOSEFROM
    // Descriptors that another part of the process opened without close-on-exec must not
    // reach the installer either. Descriptor 3 stays open in it: it is its own program file,
    // read-only, and a script's interpreter needs it to read the script.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, kChildFileFd + 1))
        fail(rc);
#endif

    // The installer starts with default signal handling and nothing blocked; waiting for its
    // tree, in a process group of its own, which what it starts joins.
    SpawnAttr sa;
    if (const int rc = posix::start_with_default_signals(sa))
        fail(rc);
    if (options.wait_for_tree) {
        short flags = 0;
        posix_spawnattr_getflags(&sa.attr, &flags);
        if (const int rc = posix_spawnattr_setpgroup(&sa.attr, 0))
            fail(rc);
        if (const int rc = posix_spawnattr_setflags(&sa.attr, flags | POSIX_SPAWN_SETPGROUP))
            fail(rc);
    }

    // argv[0] is the file's real path; the arguments follow as Windows would split them.
    std::vector<std::string> args{file.path().string()};
    for (std::string& argument : split_arguments(options.arguments))
        args.push_back(std::move(argument));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int rc =
            posix_spawn(&pid, kChildFilePath, &fa.actions, &sa.attr, argv.data(), environ))
        fail(rc);

    const auto waited = posix::wait_for(pid);
    if (!waited)
        throw ProcessError("cannot wait for " + name + ": " + errno_text(errno));
    // What leaves the group (a daemon that makes itself a session of its own) is not waited
    // for.
    while (options.wait_for_tree && group_is_running(pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int status = *waited;
    if (WIFEXITED(status))
        return static_cast<ExitCode>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return static_cast<ExitCode>(128 + WTERMSIG(status));
    return 128;
}

bool is_exit_code(ExitCode reported, std::uint32_t code) {
    return reported == (code & 0xFF);
}

std::string exit_code_text(ExitCode) {
    return {};
}

}  // namespace si::platform
