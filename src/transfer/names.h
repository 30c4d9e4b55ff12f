#pragma once

#include <string>
#include <string_view>

#include "jobs/path_rules.h"

namespace si {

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
// (platform/files.h) and records (jobs/integrity.h) all begin with ".si-"; an earlier version
// named its records ".<name>.pins".
bool is_reserved_name(std::string_view name);

// Maps a member name as stored in an archive to a path relative to the folder it is unpacked
// into, as '/'-separated UTF-8. Both '/' and '\' separate parts. Drive letters, network-share
// and device prefixes ("C:", "//server/share", "\\?\"), leading separators, empty parts, "."
// and ".." are dropped. Under the Windows rules the characters : < > | " ? * become '_', and
// trailing dots and spaces are removed from each part, a part left empty being dropped, and
// a part that would name a device ("nul.txt", "COM1") gets a leading '_'.
// Returns "" when nothing is left; such a member is skipped.
std::string member_path(std::string_view name, PathRules rules = native_path_rules);

}  // namespace si
