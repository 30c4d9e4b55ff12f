#include "jobs/names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace si {

namespace {

bool ends_with_kept_extension(std::string_view name) {
    return name.ends_with(".exe") || name.ends_with(".msi") || name.ends_with(".zip");
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return ascii_lower(c); });
    return lower;
}

[[noreturn]] void reject(const std::string& why) {
    throw std::invalid_argument("not a plain file name: " + why);
}

// Checks that `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF), since Windows names are UTF-16 and a broken sequence has no UTF-16 form.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

// Windows opens a device, not a file, for these base names, whatever extension follows and
// whatever the case. The part before the first dot counts, with trailing spaces dropped
// ("CON .exe" is CON as well). The superscript digits 1-3 count as digits for COM and LPT.
bool is_reserved_device_name(std::string_view name) {
    std::string_view base = name.substr(0, std::min(name.find('.'), name.size()));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    const std::string lower = ascii_lower(base);
    // CONIN$ and CONOUT$ open the console's input and output.
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
        lower == "conout$")
        return true;
    if (lower.size() < 4 || (!lower.starts_with("com") && !lower.starts_with("lpt")))
        return false;
    const std::string_view number = std::string_view(lower).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
        return true;
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                     "\xC2\xB3"};
    return std::find(superscripts.begin(), superscripts.end(), number) != superscripts.end();
}

std::string describe_byte(char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20)
        return std::string("the control character 0x") + hex[byte >> 4] + hex[byte & 0x0F];
    return std::string("'") + c + "'";
}

}  // namespace

std::string complete_name(std::string_view name, std::string_view url) {
    if (ends_with_kept_extension(name))
        return std::string(name);
    const std::string lower_url = ascii_lower(url);
    const auto contains = [&lower_url](std::string_view word) {
        return lower_url.find(word) != std::string::npos;
    };
    std::string completed(name);
    if (contains("exe") || contains("setup"))
        completed += ".exe";
    else if (contains("msi"))
        completed += ".msi";
    else if (contains("zip"))
        completed += ".zip";
    else
        completed += ".exe";
    return completed;
}

void check_catalogue_name(std::string_view name) {
    if (name.empty())
        reject("the name is empty");
    if (name == "." || name == "..")
        reject("\"" + std::string(name) + "\" names a folder");
}

void check_saved_name(std::string_view name, PathRules rules) {
    check_catalogue_name(name);
    if (name.find('\0') != std::string_view::npos)
        reject("it contains a NUL character");
    if (name.find('/') != std::string_view::npos)
        reject("it contains the path separator '/'");
    if (rules == PathRules::posix)
        return;

    if (name.find('\\') != std::string_view::npos)
        reject("it contains the path separator '\\'");
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        reject("it starts with a drive (\"" + std::string(name.substr(0, 2)) + "\")");
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view(":<>|\"?*").find(c) != std::string_view::npos)
            reject("it contains " + describe_byte(c) + ", which Windows does not allow in names");
    }
    if (name.back() == '.' || name.back() == ' ')
        reject(std::string("it ends with ") + (name.back() == '.' ? "a dot" : "a space") +
               ", which Windows drops from names");
    if (!is_valid_utf8(name))
        reject("it is not valid UTF-8");
    if (is_reserved_device_name(name))
        reject("\"" + std::string(name) + "\" is a reserved device name on Windows");
}

bool is_windows_device_name(std::string_view name) {
    return is_reserved_device_name(name);
}

bool is_reserved_name(std::string_view name) {
    return name.starts_with(".si-") ||
           (name.size() > 6 && name.starts_with(".") && name.ends_with(".pins"));
}

// ---------------------------------------------------------------------------------------------
// Member names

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

}  // namespace si
