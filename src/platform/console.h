#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace si::platform {

// The program's arguments, without the program's own name, as UTF-8. On Windows they are
// read from the wide command line, since `argv` holds them in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv);

// Connects standard output and error to the console the program was started from, where the
// system has not: a Windows program of the window subsystem gets none, so it attaches to its
// parent's console when there is one. A stream that already leads somewhere (a file, a pipe)
// is kept; started with no console, the streams lead nowhere. On POSIX the streams are
// there already, and a reader that goes away no longer ends the program (SIGPIPE).
void attach_console();

enum class Stream { out, err };

// Writes `line` (UTF-8) and a line end to the stream in one piece: UTF-16 to a Windows
// console, so names show right whatever its code page; UTF-8 to a file or a pipe. Nothing
// when the stream leads nowhere.
void print_line(Stream stream, std::string_view line);

}  // namespace si::platform
