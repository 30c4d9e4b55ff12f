#pragma once

// Where an archive's members go: the rules that map a member's stored name to a path inside
// the folder it is unpacked into.

#include <optional>
#include <string>
#include <string_view>

#include "transfer/path_rules.h"

namespace si {

// Maps a member name as stored in an archive to a path relative to the folder it is unpacked
// into, as '/'-separated UTF-8. Both '/' and '\' separate parts. Drive letters, network-share
// and device prefixes ("C:", "//server/share", "\\?\"), leading separators, empty parts, "."
// and ".." are dropped. Under the Windows rules the characters : < > | " ? * become '_', and
// trailing dots and spaces are removed from each part, a part left empty being dropped, and
// a part that would name a device ("nul.txt", "COM1") gets a leading '_'.
// Returns "" when nothing is left; such a member is skipped.
std::string member_path(std::string_view name, PathRules rules = native_path_rules);

// The first part of the mapped member path `path` that the program keeps for its own files
// (see is_reserved_name), if any.
std::optional<std::string> reserved_part(std::string_view path);

}  // namespace si
