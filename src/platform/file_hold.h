#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace si::platform {

// Which file a name leads to, whatever the name: two names of one file (a hard link, another
// spelling of the same name on a file system that ignores case) have the same identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The failures of a hold that the operating system has no error of its own for.
enum class HoldError { not_a_regular_file = 1, link = 2 };
std::error_code make_error_code(HoldError error);

// The identity of what `path` names, without following a symbolic link at its end; nullopt
// when nothing is there or the system cannot tell.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A read-only open of one file, kept for as long as the object lives.
//
// The signature check and the process start both work through the hold, so what was checked
// is what runs: on Windows the file is opened without write or delete sharing, so nobody can
// change or replace it while it is held; on POSIX the check and the start both go through the
// open descriptor, so a file renamed over the path in between is not the one that runs.
// Archives are read through the hold as well, and deleted through it.
class FileHold {
  public:
    // Whether a symbolic link (or on Windows any reparse point) at the end of the path is
    // followed, or refused as no regular file. Inside the installers folder links are refused.
    enum class Links { follow, refuse };

    // Throws std::system_error with the operating system's description when the file cannot
    // be opened, or is no regular file.
    explicit FileHold(const std::filesystem::path& path, Links links = Links::follow);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    FileHold(FileHold&& other) noexcept;
    FileHold& operator=(FileHold&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

    // The held file's size, and up to `size` of its bytes from `offset` (fewer only at its
    // end). Both throw std::system_error when the system fails.
    std::uint64_t size() const;
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const;

    // Lets the file go and deletes it, provided the path still names the held file. Returns
    // false, deleting nothing, when another file has been put under the name since (a newer
    // download, say) or the name is gone. Throws std::system_error ("cannot delete the file:
    // <reason>") when the file stays, or when another file under the name could not be left
    // there. Either way the hold is empty afterwards.
    bool release_and_delete();

#ifdef _WIN32
    void* native_handle() const {
        return handle_;
    }  // a HANDLE
#else
    int native_handle() const {
        return fd_;
    }
#endif

  private:
    void close();

    std::filesystem::path path_;
    FileIdentity identity_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace si::platform

template <>
struct std::is_error_code_enum<si::platform::HoldError> : std::true_type {};
