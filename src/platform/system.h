#pragma once

// Which of the two systems the program is built for, for code that keeps both systems' rules
// (file names, archive names) and picks the native ones.

namespace si::platform {

#ifdef _WIN32
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif

}  // namespace si::platform
