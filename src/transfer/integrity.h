#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_hold.h"
#include "platform/files.h"
#include "transfer/fetcher.h"

namespace si {

// Throws FetchError unless the body begins as the saved name's kind of file does: "MZ" for
// ".exe", the compound-file signature for ".msi", "PK" for ".zip". A server that answered
// with an HTML page (a login wall, a "your download will start" page) is named as such.
void check_body_kind(std::string_view saved_name, const ReceivedBody& body);

// Throws FetchError, naming both hashes, unless `actual` is `expected` (both lower-case hex).
void check_sha256(std::string_view expected, std::string_view actual);

// Whether a publisher recorded for a file of this name is checked when it runs: programs and
// packages carry signatures; archives do not.
bool is_signed_kind(std::string_view saved_name);

// What the catalogue says of a downloaded installer for its run, recorded beside it by the
// download: what it must prove, and how it runs (see the catalogue's Entry).
struct Pins {
    std::string publisher;  // the signer's expected common name; empty: any trusted signer
    std::string args;
    std::vector<std::uint32_t> success_codes;
    bool wait_for_tree = false;

    bool operator==(const Pins&) const = default;
};

// The record of the file saved as `name`: a hidden name in the same folder, of a fixed length
// whatever the length of `name`, that the run job's listing never matches.
std::string record_name(std::string_view name);

// What a record binds itself to: the file's content, by its size and SHA-256 (64 lower-case
// hex digits). A file's identity would not do: file systems give a new file the number of
// one deleted before it.
struct RecordedFile {
    std::uint64_t size = 0;
    std::string sha256;
};

// Records `pins` for the file that a download is about to save as `name` in `folder`: bound
// to that file, so that it never applies to another file of the name. It is written whole,
// replacing any earlier record of the name (an earlier version's too). Throws
// std::runtime_error.
void record_pins(const platform::Folder& folder, const std::string& name, const RecordedFile& file,
                 const Pins& pins);

// The names a record of `name` may have: this version's, and an earlier one's where it fits.
std::vector<std::string> record_names(std::string_view name);

// Removes any record of `name`, this version's and an earlier one's. Throws
// std::runtime_error when one stays.
void remove_pins(const platform::Folder& folder, const std::string& name);

// The record of a held file, held itself while it is used.
class Record {
  public:
    Record(platform::FileHold hold, Pins pins) : hold_(std::move(hold)), pins_(std::move(pins)) {}
    const Pins& pins() const { return pins_; }
    // Deletes the record, provided it is still the one that was read: a newer download of the
    // name may have put its own record there meanwhile. Throws std::runtime_error.
    void release_and_delete();

  private:
    platform::FileHold hold_;
    Pins pins_;
};

// The record of `file`, which is held under `name` in `folder`; nullopt when there is none.
// Reads the held file through to compare its content with the record's. A record of an
// earlier version of the program, which names no file, is taken for the file of its name. A
// record that cannot be read, that makes no sense, or that belongs to another file of the name
// (a download that did not complete, say) throws std::runtime_error: the file is then
// refused, not run unchecked.
std::optional<Record> read_pins(const std::filesystem::path& folder, const std::string& name,
                                const platform::FileHold& file);

// Throws std::runtime_error, naming both, unless the verified signer `actual` is `expected`
// (compared exactly, after trimming white space at both ends).
void check_publisher(std::string_view expected, std::string_view actual);

}  // namespace si
