#include "platform/file_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace si::platform {

namespace {

// The one failure of a hold that the operating system has no error number for.
class HoldErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "file hold"; }
    std::string message(int) const override { return "Not a regular file"; }
};

const HoldErrorCategory hold_error_category;

std::string cannot_open(const std::filesystem::path& path) {
    return "Cannot open " + path.string();
}

}  // namespace

FileHold::FileHold(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is cleared again below,
    // once the descriptor is known to be a regular file. O_NOCTTY keeps a terminal from
    // becoming ours.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), cannot_open(path));
    fd_ = fd;

    // A directory opens fine for reading; the check and the start would then fail later with
    // a less helpful text, so refuse it (and devices, FIFOs, sockets) here.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        throw std::system_error(error, std::generic_category(), cannot_open(path));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(std::exchange(fd_, -1));
        if (S_ISDIR(st.st_mode))
            throw std::system_error(EISDIR, std::generic_category(), cannot_open(path));
        throw std::system_error(1, hold_error_category, cannot_open(path));
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

bool FileHold::is_at_path() const {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileHold::~FileHold() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileHold::FileHold(FileHold&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace si::platform
