#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transfer/path_rules.h"

namespace si {

// The kinds of file the program saves and processes, told by the ending of the name
// (case-sensitive): ".exe" a program, ".msi" a Windows Installer package, ".zip" an archive.
enum class FileKind { program, package, archive };

// The kind whose ending `name` has; nullopt for any other name.
std::optional<FileKind> kind_of(std::string_view name);

// ".exe", ".msi" or ".zip".
std::string_view ending_of(FileKind kind);

// Completes a catalogue file name with the extension the installer is saved under:
// a name ending in ".exe", ".msi" or ".zip" (case-sensitive) stays as it is; otherwise the
// lower-cased URL decides: "exe" or "setup" anywhere gives ".exe", then "msi" gives ".msi",
// then "zip" gives ".zip", and anything else ".exe".
std::string complete_name(std::string_view name, std::string_view url);

// Throws std::invalid_argument when `name`, a catalogue name before completion, is empty, "."
// or "..": completed, these would pass for ordinary names (".exe", "..exe", "...exe") though
// the catalogue names no file.
void check_catalogue_name(std::string_view name);

// Throws std::invalid_argument when `name` (a completed catalogue name, UTF-8) would not name
// a plain file directly inside the installers folder: empty, "." or "..", a path separator,
// and under the Windows rules also a drive prefix, a reserved device name (CON, NUL, COM1,
// ...), a character Windows does not allow in names, or a trailing dot or space.
void check_saved_name(std::string_view name, PathRules rules = native_path_rules);

// Whether Windows opens a device instead of a file for the name `name` (one path part, in
// any folder): CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM/LPT with a
// superscript 1-3, in any case, followed by nothing, by spaces or by an extension ("nul.txt",
// "Aux .c").
bool is_windows_device_name(std::string_view name);

// Whether an archive may not unpack a member of the name `name` (one path part) into the
// installers folder: it is one the program keeps for its own files there. Its temporaries
// (platform/files.h) and records (transfer/integrity.h) all begin with ".si-"; an earlier version
// named its records ".<name>.pins".
bool is_reserved_name(std::string_view name);

}  // namespace si
