#include "transfer/member_path.h"

#include <algorithm>
#include <cstring>

#include "transfer/names.h"

namespace si {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Skips the part that starts at `pos` and the separators after it.
std::size_t skip_part(std::string_view name, std::size_t pos) {
    while (pos < name.size() && !is_separator(name[pos]))
        ++pos;
    while (pos < name.size() && is_separator(name[pos]))
        ++pos;
    return pos;
}

// Whether the part at `pos` is `upper`, in any case.
bool part_is(std::string_view name, std::size_t pos, std::string_view upper) {
    if (name.size() - pos < upper.size())
        return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char c = name[pos + i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i])
            return false;
    }
    return pos + upper.size() == name.size() || is_separator(name[pos + upper.size()]);
}

// Where the relative part of `name` begins once the prefixes that make a name absolute are
// skipped: a device or long-path prefix ("\\?\", "\\.\", also with '/'), a network share
// ("\\server\share", also "\\?\UNC\server\share"), a drive letter ("C:", with or without a
// separator after it). Leading separators are left for the part loop, which drops empty parts.
std::size_t relative_start(std::string_view name) {
    std::size_t pos = 0;
    const bool two_separators = name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]);
    if (two_separators && name.size() >= 4 && (name[2] == '?' || name[2] == '.') &&
        is_separator(name[3])) {
        pos = 4;
        while (pos < name.size() && is_separator(name[pos]))
            ++pos;
        if (part_is(name, pos, "UNC"))
            return skip_part(name, skip_part(name, skip_part(name, pos)));
    } else if (two_separators && name.size() >= 3 && !is_separator(name[2])) {
        return skip_part(name, skip_part(name, 2));
    }
    if (name.size() >= pos + 2 && is_ascii_letter(name[pos]) && name[pos + 1] == ':')
        pos += 2;
    return pos;
}

// Applies the Windows rules to one part: the characters Windows refuses in a name become '_',
// then trailing dots and spaces go (Windows would drop them itself, so "a." and "a" are the
// same file there).
void windows_part(std::string& part) {
    for (char& c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::strchr(":<>|\"?*", c) != nullptr)
            c = '_';
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
        part.pop_back();
    // Writing to "nul.txt" or "COM1" would reach a device, losing the member or blocking on
    // a port: such a part gets a leading '_' and stays an ordinary name.
    if (!part.empty() && is_windows_device_name(part))
        part = "_" + part;
}

}  // namespace

std::string member_path(std::string_view name, PathRules rules) {
    std::string result;
    std::size_t pos = relative_start(name);
    while (pos < name.size()) {
        std::size_t end = pos;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        std::string part(name.substr(pos, end - pos));
        pos = end + 1;
        // The first part kept must not start with a drive either, wherever it stands ("/C:x",
        // "../C:x", "C:D:x"): mapped again, the result would lose it, so one name would
        // unpack to two different places.
        while (result.empty() && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':')
            part.erase(0, 2);

        if (rules == PathRules::windows) {
            windows_part(part);
        } else {
            // A NUL cannot be part of a POSIX name; the system would cut the name there.
            for (char& c : part) {
                if (c == '\0')
                    c = '_';
            }
        }
        // Checked after the rules above, so that no rule can turn a part into "." or "..".
        if (part.empty() || part == "." || part == "..")
            continue;
        if (!result.empty())
            result += '/';
        result += part;
    }
    return result;
}

std::optional<std::string> reserved_part(std::string_view path) {
    for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string part(path.substr(pos, end - pos));
        if (is_reserved_name(part))
            return part;
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace si
