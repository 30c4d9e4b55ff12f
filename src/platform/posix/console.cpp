#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace si::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void attach_console() {
    // A reader that goes away (`| head`) ends the output, not the program and its installers.
    ::signal(SIGPIPE, SIG_IGN);
}

void print_line(Stream stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    for (std::string_view left = text; !left.empty();) {
        const ssize_t done = ::write(fd, left.data(), left.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;  // nobody reads it any more (a closed pipe): the log still has it
        left.remove_prefix(static_cast<std::size_t>(done));
    }
}

}  // namespace si::platform
