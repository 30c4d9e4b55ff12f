// What both systems share of starting installers: splitting an argument string the way a
// Windows program's C runtime does, which POSIX uses to start installers with the arguments a
// catalogue gives them, and which the Windows tests hold against what such a program gets.

#include "platform/process.h"

namespace si::platform {

std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument)
                arguments.push_back(std::move(current));
            current.clear();
            in_argument = false;
            ++i;
            continue;
        }
        in_argument = true;
        if (c == '\\') {
            std::size_t end = i;
            while (end < text.size() && text[end] == '\\')
                ++end;
            const std::size_t count = end - i;
            if (end < text.size() && text[end] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++end;
                }
            } else {
                current.append(count, '\\');
            }
            i = end;
        } else if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
        } else {
            current += c;
            ++i;
        }
    }
    if (in_argument)
        arguments.push_back(std::move(current));
    return arguments;
}

}  // namespace si::platform
