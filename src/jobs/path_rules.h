#pragma once

namespace si {

// Which operating system's file name rules apply. Both sets are always compiled, so each can
// be tested on any machine; the program uses `native_path_rules`.
enum class PathRules { posix, windows };

#ifdef _WIN32
inline constexpr PathRules native_path_rules = PathRules::windows;
#else
inline constexpr PathRules native_path_rules = PathRules::posix;
#endif

}  // namespace si
