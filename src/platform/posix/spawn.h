#pragma once

// Pieces shared by the POSIX code that starts child processes.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace si::platform::posix {

inline std::string errno_text(int error) {
    return std::generic_category().message(error);
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Has the child start with default signal handling and nothing blocked, whatever this process
// (or a library in it, ignoring SIGPIPE say) has set up. Returns 0 or an error number.
inline int start_with_default_signals(SpawnAttr& sa) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int rc = posix_spawnattr_setsigmask(&sa.attr, &none))
        return rc;
    if (const int rc = posix_spawnattr_setsigdefault(&sa.attr, &all))
        return rc;
    return posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Waits for `pid` with no time limit, retrying after signals. Returns the raw wait status,
// or nothing (with errno set) when the child cannot be waited for.
inline std::optional<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    return status;
}

}  // namespace si::platform::posix
