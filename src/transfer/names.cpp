#include "transfer/names.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "platform/text.h"

namespace si {

namespace {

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

namespace {

constexpr std::pair<FileKind, std::string_view> endings[] = {
    {FileKind::program, ".exe"},
    {FileKind::package, ".msi"},
    {FileKind::archive, ".zip"},
};

}  // namespace

std::optional<FileKind> kind_of(std::string_view name) {
    for (const auto& [kind, ending] : endings) {
        if (name.ends_with(ending))
            return kind;
    }
    return std::nullopt;
}

std::string_view ending_of(FileKind kind) {
    for (const auto& [known, ending] : endings) {
        if (known == kind)
            return ending;
    }
    return {};
}

std::string complete_name(std::string_view name, std::string_view url) {
    if (kind_of(name))
        return std::string(name);
    const std::string lower_url = ascii_lower(url);
    const auto contains = [&lower_url](std::string_view word) {
        return lower_url.find(word) != std::string::npos;
    };
    FileKind kind = FileKind::program;
    if (contains("exe") || contains("setup"))
        kind = FileKind::program;
    else if (contains("msi"))
        kind = FileKind::package;
    else if (contains("zip"))
        kind = FileKind::archive;
    return std::string(name) + std::string(ending_of(kind));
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

}  // namespace si
