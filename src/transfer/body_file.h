#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/sha256.h"
#include "transfer/fetcher.h"

namespace si {

// The body of one fetch on its way into a new file of a folder's (see platform/files.h): its
// pieces collected into large writes, its first bytes kept and, when asked for, its SHA-256
// computed as it arrives. The file is created only once the body begins, so a fetch that fails
// before leaves the folder as it was; until commit() it has no name, and dropping the object
// discards it. The calls made while libcurl receives throw nothing: they return false and
// keep the reason in failure().
class BodyFile {
  public:
    // `buffer` collects the pieces and may be reused by the next body. Throws FetchError
    // when the hash cannot be made.
    BodyFile(const platform::Folder& folder, std::string name, bool hash,
             std::vector<char>& buffer);

    bool started() const { return file_.has_value(); }
    // Creates the file.
    bool start() noexcept;
    bool append(const char* data, std::size_t size) noexcept;
    // Writes out what the buffer holds.
    bool flush() noexcept;
    const std::string& failure() const { return failure_; }

    // What the complete body showed, its answer's Content-Type given; throws FetchError when
    // its hash was asked for and cannot be had.
    ReceivedBody received(std::string content_type);
    // Gives the complete, flushed body its name. Throws FetchError.
    void commit();

  private:
    void note(const char* data, std::size_t size) noexcept;

    const platform::Folder& folder_;
    std::string name_;
    std::vector<char>& buffer_;
    std::size_t buffered_ = 0;
    std::optional<platform::NewFile> file_;
    std::string first_bytes_;
    bool hash_wanted_;
    std::optional<platform::Sha256> hash_;
    std::string hash_failure_;
    std::string failure_;
};

}  // namespace si
