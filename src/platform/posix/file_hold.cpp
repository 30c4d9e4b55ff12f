#include "platform/file_hold.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace si::platform {

namespace {

std::string cannot_open(const std::filesystem::path& path) {
    return "cannot open " + path.string();
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

[[noreturn]] void cannot_delete(int error) {
    throw std::system_error(error, std::generic_category(), "cannot delete the file");
}

// Moves whatever `from` names to `to`, failing with EEXIST when `to` exists. Where the file
// system cannot refuse atomically, the check comes just before a plain rename; `to` is a
// random hidden name nobody else uses, so nothing can appear there in between.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A name beside `path` that no user file has: one of our temporaries.
std::filesystem::path private_name(const std::filesystem::path& path) {
    return path.parent_path() / temporary_name();
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identity_of(st);
}

FileHold::FileHold(const std::filesystem::path& path, Links links) : path_(path) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is cleared again below,
    // once the descriptor is known to be a regular file. O_NOCTTY keeps a terminal from
    // becoming ours.
    const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP && no_follow)
        throw std::system_error(HoldError::link, cannot_open(path));
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), cannot_open(path));
    fd_ = fd;

    // A directory opens fine for reading; the check and the start would then fail later with
    // a less helpful text, so refuse it (and devices, FIFOs, sockets) here.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        close();
        throw std::system_error(error, std::generic_category(), cannot_open(path));
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        if (S_ISDIR(st.st_mode))
            throw std::system_error(EISDIR, std::generic_category(), cannot_open(path));
        throw std::system_error(HoldError::not_a_regular_file, cannot_open(path));
    }
    identity_ = identity_of(st);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

std::uint64_t FileHold::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileHold::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(),
                                    "cannot read " + path_.string());
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// POSIX cannot delete through a descriptor, and a check of the name followed by unlink()
// would delete a file renamed over the name in between. So the name is first moved to a
// private one, which is atomic whatever arrives meanwhile; what was moved is then checked,
// and deleted only if it is the held file. Anything else is put back, unless a still newer
// file has taken the name meanwhile, which would have replaced it anyway; one that cannot be
// put back is named in the error.
bool FileHold::release_and_delete() {
    const FileIdentity held = identity_;
    const std::filesystem::path path = path_;
    close();
    if (file_identity(path) != held)
        return false;

    std::filesystem::path moved;
    for (;;) {
        moved = private_name(path);
        const int error = rename_exclusive(path, moved);
        if (error == 0)
            break;
        if (error == ENOENT)
            return false;  // gone meanwhile
        if (error != EEXIST)
            cannot_delete(error);
    }
    if (file_identity(moved) == held) {
        if (::unlink(moved.c_str()) == 0)
            return true;
        const int error = errno;
        rename_exclusive(moved, path);
        cannot_delete(error);
    }
    const int error = rename_exclusive(moved, path);
    if (error == EEXIST)
        ::unlink(moved.c_str());
    else if (error != 0)
        throw std::system_error(error, std::generic_category(),
                                "cannot put back the newer file " + path.string() +
                                    " (it is kept as " + moved.string() + ")");
    return false;
}

void FileHold::close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

FileHold::~FileHold() {
    close();
}

FileHold::FileHold(FileHold&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      fd_(std::exchange(other.fd_, -1)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace si::platform
