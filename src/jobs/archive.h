#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jobs/path_rules.h"

namespace si {

// Thrown when an archive cannot be read or unpacked; what() is the archive reader's own
// description.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Maps a member name as stored in an archive to a path relative to the folder it is unpacked
// into, as '/'-separated UTF-8. Both '/' and '\' separate parts. Drive letters, network-share
// and device prefixes ("C:", "//server/share", "\\?\"), leading separators, empty parts, "."
// and ".." are dropped. Under the Windows rules the characters : < > | " ? * become '_', and
// trailing dots and spaces are removed from each part, a part left empty being dropped, and
// a part that would name a device ("nul.txt", "COM1") gets a leading '_'.
// Returns "" when nothing is left; such a member is skipped.
std::string member_path(std::string_view name, PathRules rules = native_path_rules);

// Unpacks every member of the ZIP archive `archive` into `folder`, one by one in archive
// order, creating folders as needed and overwriting existing files. Links and devices are
// never created, and nothing is written outside `folder`. Throws ArchiveError on a damaged
// archive, an encrypted member, an unsupported method or a checksum mismatch; members written
// before the failure stay.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                 PathRules rules = native_path_rules);

}  // namespace si
