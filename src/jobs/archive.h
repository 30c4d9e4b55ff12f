#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jobs/path_rules.h"
#include "platform/file_hold.h"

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

struct ExtractOptions {
    PathRules rules = native_path_rules;
    // The bytes free for `folder`'s file system; std::filesystem::space's when not set.
    std::function<std::uint64_t(const std::filesystem::path& folder)> free_space;
};

// Unpacks every member of the held ZIP archive into `folder`, one by one in archive order,
// creating folders as needed. Links and devices are never created, and nothing is written
// outside `folder`. A member whose name is free is written under it and removed again if
// it fails; one that replaces an existing file is written beside it under a private name and
// takes the file's name only once all of it has arrived and its checksum has matched. A
// member that fails thus leaves no part of itself behind and an older file as it was, and
// members unpacked before it stay. Throws ArchiveError on a damaged archive, an
// encrypted member, an unsupported method, a checksum mismatch, a member whose target is the
// archive itself, or a write the system refuses; and before writing anything, when the
// members' declared sizes with a reserve do not fit the free space.
void extract_zip(const platform::FileHold& archive, const std::filesystem::path& folder,
                 const ExtractOptions& options = {});

// The same for the archive at `archive`, which is held while it is read.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                 PathRules rules = native_path_rules);

}  // namespace si
