#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace si {

// Which operating system's file name rules apply. Both sets are always compiled, so each can
// be tested on any machine; the program uses `native_path_rules`.
enum class PathRules { posix, windows };

inline constexpr PathRules native_path_rules =
    platform::windows ? PathRules::windows : PathRules::posix;

// Paths and UTF-8 text. On Windows a path built from a narrow string would take the ANSI
// code page, so names always go through these.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_string(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace si
