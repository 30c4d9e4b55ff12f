#pragma once

#include <filesystem>

namespace si::platform {

// A read-only open of one file, kept for as long as the object lives.
//
// The signature check and the process start both work through the hold, so what was checked
// is what runs: on Windows the file is opened without write or delete sharing, so nobody can
// change or replace it while it is held; on POSIX the check and the start both go through the
// open descriptor, so a file renamed over the path in between is not the one that runs.
class FileHold {
  public:
    // Throws std::system_error with the operating system's description when the file cannot
    // be opened.
    explicit FileHold(const std::filesystem::path& path);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    FileHold(FileHold&& other) noexcept;
    FileHold& operator=(FileHold&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }

    // Whether the path still names the held file, rather than another file that has been
    // renamed over it since (a newer download, say), which must not be deleted in its place.
    bool is_at_path() const;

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
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace si::platform
