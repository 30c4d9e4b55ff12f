#pragma once

// What the fuzz targets share: a broken property is reported with the input's detail and
// ends the run through abort(), which libFuzzer records as a crash with its input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace si::fuzz {

// The text with every byte outside printable ASCII as \xNN, so a report shows it exactly.
inline std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "\nBROKEN PROPERTY: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Checks a property; the message, often long, is only put together when it fails.
#define SI_FUZZ_EXPECT(holds, message)   \
    do {                                 \
        if (!(holds))                    \
            ::si::fuzz::broken(message); \
    } while (false)

inline std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The device names Windows opens instead of a file, judged from the name's stem: what comes
// before the first dot, without trailing spaces.
inline bool names_a_device(std::string_view name) {
    std::string stem = upper_ascii(name.substr(0, std::min(name.find('.'), name.size())));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    static const std::vector<std::string> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const std::string& device : plain) {
        if (stem == device)
            return true;
    }
    for (const char* prefix : {"COM", "LPT"}) {
        if (!stem.starts_with(prefix))
            continue;
        const std::string number = stem.substr(3);
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
            return true;
        if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3")
            return true;
    }
    return false;
}

}  // namespace si::fuzz
