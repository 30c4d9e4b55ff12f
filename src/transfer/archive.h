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
    // Threads that unpack the members' data; 0 for the program's choice (two where the machine
    // has a core for each besides the calling thread, else one).
    unsigned threads = 0;
};

// Unpacks every member of the held ZIP archive into `folder`, creating folders as needed. The
// members' data may be unpacked on threads of their own, but the outcome is that of unpacking
// one member after another in archive order: each takes its name in its turn, and a member
// that fails stops the archive there. Links and devices are never created, no link in the
// folder is followed, and nothing is written outside `folder`. Each member is written as a new
// file (see platform/files.h) that takes its name, replacing an older file of it, only once
// all of it has arrived and its checksum has matched: a member that fails leaves no part of
// itself behind and an older file as it was, members unpacked before it stay, and nothing of
// those after it is left. Throws ArchiveError on a damaged archive, an encrypted member, an
// unsupported method, a checksum mismatch, a member whose target is the archive itself or that
// takes a name the program keeps for its own files, or a write the system refuses; and before
// writing anything, when the members' declared sizes with a reserve do not fit the free space.
void extract_zip(const platform::FileHold& archive, const std::filesystem::path& folder,
                 const ExtractOptions& options = {});

// The same for the archive at `archive`, which is held while it is read.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                 PathRules rules = native_path_rules);

}  // namespace si
