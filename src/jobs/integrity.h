#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/fetcher.h"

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

// What a downloaded file must prove when it runs, recorded beside it by the download.
struct Pins {
    std::string publisher;  // the signer's expected common name; never empty
};

// The record of `file`: a hidden name in the same folder that the run job's listing never
// matches and that no saved name can take, ".<name>.pins".
std::filesystem::path pins_path(const std::filesystem::path& file);

// Records `pins` for `file`, or removes its record when there is nothing to pin, so that a
// record of an earlier download of the name never applies to a later one. The record is
// written as a fetched body is (see save_file_atomically), so it is never seen half written.
// Throws std::runtime_error.
void record_pins(const std::filesystem::path& file, const std::optional<Pins>& pins);

// The record of `file`; nullopt when there is none. A record that exists but cannot be read
// or makes no sense throws std::runtime_error: the file is then refused, not run unchecked.
std::optional<Pins> read_pins(const std::filesystem::path& file);

// Removes the record of `file`, if any. Throws std::runtime_error when it stays.
void remove_pins(const std::filesystem::path& file);

// Throws std::runtime_error, naming both, unless the verified signer `actual` is `expected`
// (compared exactly, after trimming white space at both ends).
void check_publisher(std::string_view expected, std::string_view actual);

}  // namespace si
