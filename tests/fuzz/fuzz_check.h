#pragma once

// What the fuzz targets share: a broken property is reported with the input's detail and
// ends the run through abort(), which libFuzzer records as a crash with its input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

inline void expect(bool holds, const std::string& what) {
    if (!holds)
        broken(what);
}

}  // namespace si::fuzz
