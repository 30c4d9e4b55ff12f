#pragma once

// A part of a test that must run in a process of its own: one that gives up root, or mounts a
// file system in a namespace that must vanish with it.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace si::test {

// Runs `body` in a forked child and returns what it returned; nullopt when the child could
// not be started or did not end normally.
inline std::optional<std::string> run_in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string out = body();
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t put = ::write(pipe_fds[1], out.data() + sent, out.size() - sent);
            if (put <= 0)
                ::_exit(2);
            sent += static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string in;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        in.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return in;
}

}  // namespace si::test
