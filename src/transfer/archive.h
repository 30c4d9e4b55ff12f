#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_hold.h"
#include "transfer/path_rules.h"

namespace si {

// Thrown when an archive cannot be read or unpacked; what() is the archive reader's own
// description.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ExtractOptions {
    PathRules rules = native_path_rules;
    // The bytes free for `folder`'s file system; std::filesystem::space's when not set.
    std::function<std::uint64_t(const std::filesystem::path& folder)> free_space;
};

// Unpacks every member of the held ZIP archive into `folder`, one by one in archive order,
// creating folders as needed. Links and devices are never created, no link in the folder is
// followed, and nothing is written outside `folder`. Each member is written as a new file
// (see platform/files.h) that takes its name, replacing an older file of it, only once all
// of it has arrived and its checksum has matched: a member that fails leaves no part of
// itself behind and an older file as it was, and members unpacked before it stay. Throws
// ArchiveError on a damaged archive, an encrypted member, an unsupported method, a checksum
// mismatch, a member whose target is the archive itself or that takes a name the program
// keeps for its own files, or a write the system refuses; and before writing anything, when
// the members' declared sizes with a reserve do not fit the free space.
void extract_zip(const platform::FileHold& archive, const std::filesystem::path& folder,
                 const ExtractOptions& options = {});

// The same for the archive at `archive`, which is held while it is read.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                 PathRules rules = native_path_rules);

}  // namespace si
