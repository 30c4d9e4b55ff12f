// The POSIX process start: posix_spawn of the held file through its descriptor, then waitpid.

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/posix/libc_features.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace si::platform {

namespace {

// The descriptor under which the child sees the held file, and the path that names it there.
constexpr int kChildFileFd = 3;
constexpr const char* kChildFilePath = "/dev/fd/3";

using posix::errno_text;
using posix::FileActions;
using posix::SpawnAttr;

// A close-on-exec descriptor, closed when it goes out of scope.
struct ScopedFd {
    int fd;
    ~ScopedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

int start_and_wait(const FileHold& file) {
    const std::string name = file.path().filename().string();
    const auto fail = [&](int error) {
        throw ProcessError("Cannot start " + name + ": " + errno_text(error));
    };

    // The child executes /dev/fd/3, which the kernel resolves after the file actions, in the
    // child: that is the held file, whatever the path names by now. The source descriptor is
    // first copied above 3 so that the dup2 below is a real copy (which clears close-on-exec)
    // even if the hold itself is descriptor 3.
    const ScopedFd source{::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, kChildFileFd + 1)};
    if (source.fd < 0)
        fail(errno);

    FileActions fa;
    if (const int rc = posix_spawn_file_actions_adddup2(&fa.actions, source.fd, kChildFileFd))
        fail(rc);
#ifdef SI_HAVE_SPAWN_CLOSEFROM
    // Descriptors that another part of the process opened without close-on-exec must not
    // reach the installer either. Descriptor 3 stays open in it: it is its own program file,
    // read-only, and a script's interpreter needs it to read the script.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, kChildFileFd + 1))
        fail(rc);
#endif

    // The installer starts with default signal handling and nothing blocked.
    SpawnAttr sa;
    if (const int rc = posix::start_with_default_signals(sa))
        fail(rc);

    // argv[0] is the file's real path, and there are no other arguments.
    std::string arg0 = file.path().string();
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = 0;
    if (const int rc = posix_spawn(&pid, kChildFilePath, &fa.actions, &sa.attr, argv, environ))
        fail(rc);

    const auto waited = posix::wait_for(pid);
    if (!waited)
        throw ProcessError("Cannot wait for " + name + ": " + errno_text(errno));
    const int status = *waited;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 128;
}

}  // namespace si::platform
