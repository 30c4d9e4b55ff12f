// Folders and new files on POSIX: every name is looked up with the *at() calls in an opened
// folder, never following a symbolic link; a new file is an unnamed one (O_TMPFILE) where
// the file system has them, else one of a fresh hidden name.

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/posix/libc_features.h"
#include "platform/posix/unique_fd.h"

namespace si::platform {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int temporary_name_attempts = 16;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

int descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

EntryStatus::Kind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return EntryStatus::Kind::file;
    if (S_ISDIR(mode))
        return EntryStatus::Kind::folder;
    if (S_ISLNK(mode))
        return EntryStatus::Kind::link;
    return EntryStatus::Kind::other;
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

// An unnamed file can get its name only through its descriptor's link in /proc.
bool can_name_unnamed_files() {
    static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
    return yes;
}

std::string proc_link(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Moves `from` in one folder to `to` in another (or the same) unless `to` exists (EEXIST).
// Where the file system cannot refuse atomically, a link and an unlink do it: `from` is our
// own temporary.
int rename_exclusive(int from_folder, const char* from, int to_folder, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    if (::linkat(from_folder, from, to_folder, to, 0) != 0)
        return errno;
    ::unlinkat(from_folder, from, 0);
    return 0;
}

}  // namespace

// --- Folder --------------------------------------------------------------------------------

Folder::Folder(const std::filesystem::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), folder_flags);
    if (fd < 0)
        fail(errno, "cannot open " + path.string());
    handle_ = fd;
}

void Folder::close() noexcept {
    if (handle_ >= 0)
        ::close(descriptor(std::exchange(handle_, -1)));
}

Folder Folder::child(std::string_view name, bool create) const {
    const std::string part(name);
    const std::filesystem::path shown = path_ / part;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(descriptor(handle_), part.c_str(), folder_flags | O_NOFOLLOW);
        if (fd >= 0)
            return Folder(shown, fd);
        if (errno != ENOENT || !create || attempt > 0)
            break;
        if (::mkdirat(descriptor(handle_), part.c_str(), 0777) != 0 && errno != EEXIST)
            fail(errno, "cannot create " + shown.string());
    }
    const int error = errno;
    const EntryStatus found = status(name);
    if (found.kind == EntryStatus::Kind::link)
        throw WrongKind(found.kind, "is a symbolic link");
    if (found.kind != EntryStatus::Kind::folder && found.kind != EntryStatus::Kind::none)
        throw WrongKind(found.kind, "exists and is not a folder");
    fail(error, "cannot open " + shown.string());
}

EntryStatus Folder::status(std::string_view name) const {
    const std::string part(name);
    struct stat st {};
    if (::fstatat(descriptor(handle_), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        fail(errno, "cannot look at " + (path_ / part).string());
    }
    return {kind_of(st.st_mode), identity_of(st), static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtime)};
}

std::vector<std::string> Folder::names() const {
    posix::UniqueFd fd(::openat(descriptor(handle_), ".", folder_flags));
    if (!fd)
        fail(errno, "cannot list " + path_.string());
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.get()), &::closedir);
    if (!listing)
        fail(errno, "cannot list " + path_.string());
    fd.release();  // the listing closes it
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        fail(errno, "cannot list " + path_.string());
    return names;
}

bool Folder::remove_file(std::string_view name, const FileIdentity& expected) const {
    const std::string part(name);
    const EntryStatus found = status(name);
    if (found.kind != EntryStatus::Kind::file || found.identity != expected)
        return false;
    return ::unlinkat(descriptor(handle_), part.c_str(), 0) == 0;
}

// --- NewFile -------------------------------------------------------------------------------

NewFile::NewFile(const Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {
    const int dir = descriptor(folder_.native());
    int fd = -1;
#ifdef O_TMPFILE
    if (can_name_unnamed_files())
        fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
    // Not on this file system: a file of a fresh hidden name instead.
    for (int attempt = 0; fd < 0 && attempt < temporary_name_attempts; ++attempt) {
        temporary_ = temporary_name();
        fd = ::openat(dir, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        temporary_.clear();
        fail(error, "cannot create a temporary file for " + (folder_.path() / name_).string());
    }
    handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        discard();
        fail(error, "cannot create a temporary file for " + (folder_.path() / name_).string());
    }
    identity_ = identity_of(st);
}

void NewFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(descriptor(handle_), bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail(done < 0 ? errno : EIO, "cannot write " + (folder_.path() / name_).string());
        bytes += done;
        size -= static_cast<std::size_t>(done);
        size_ += static_cast<std::uint64_t>(done);
    }
}

void NewFile::commit(const Folder& to, const std::string& name, bool replace) {
    const int from_dir = descriptor(folder_.native());
    const int to_dir = descriptor(to.native());
    const int fd = descriptor(handle_);
    const std::string shown = (to.path() / name).string();
    // The last write can fail only at the close (a network file system reports it there), so
    // the file is closed first and named through a copy of its descriptor.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        fail(errno, "cannot save " + shown);
    handle_ = kept;
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        fail(error, "cannot write " + shown);
    }
    int error = 0;
    if (temporary_.empty()) {
        if (::linkat(AT_FDCWD, proc_link(kept).c_str(), to_dir, name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            committed_ = true;
            discard();  // only closes: the file has its name
            return;
        }
        error = errno;
        // To replace the file there, ours needs a name of its own first, beside it.
        for (int attempt = 0; error == EEXIST && replace && attempt < temporary_name_attempts;
             ++attempt) {
            const std::string own = temporary_name();
            if (::linkat(AT_FDCWD, proc_link(kept).c_str(), to_dir, own.c_str(),
                         AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = own;
                temporary_folder_ = &to;
            } else if (errno != EEXIST) {
                error = errno;
            }
            if (!temporary_.empty())
                break;
        }
        if (temporary_.empty()) {
            discard();
            fail(error, "cannot save " + shown);
        }
    } else {
        error = rename_exclusive(from_dir, temporary_.c_str(), to_dir, name.c_str());
        if (error == 0) {
            temporary_.clear();
            committed_ = true;
            discard();
            return;
        }
        if (error != EEXIST || !replace) {
            discard();
            fail(error, "cannot save " + shown);
        }
    }
    // Replacing: the data reaches the disk before the name does.
    if (::fdatasync(kept) != 0 || ::renameat(descriptor(temporary_folder_->native()),
                                             temporary_.c_str(), to_dir, name.c_str()) != 0) {
        error = errno;
        discard();
        fail(error, "cannot save " + shown);
    }
    temporary_.clear();
    committed_ = true;
    discard();
}

void NewFile::discard() noexcept {
    const int fd = descriptor(std::exchange(handle_, -1));
    if (!temporary_.empty() && fd >= 0) {
        // Our own temporary, and only while it is the file this object wrote.
        struct stat named {};
        struct stat held {};
        const int dir = descriptor(temporary_folder_->native());
        if (::fstatat(dir, temporary_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(dir, temporary_.c_str(), 0);
    }
    temporary_.clear();
    if (fd >= 0)
        ::close(fd);
}

// --- AppendFile ----------------------------------------------------------------------------

AppendFile::AppendFile(const Folder& folder, std::string name)
    : folder_(folder), name_(std::move(name)) {
    const std::string shown = (folder_.path() / name_).string();
    // O_NONBLOCK: a FIFO with nobody reading fails at once (ENXIO) instead of waiting.
    posix::UniqueFd fd(::openat(descriptor(folder_.native()), name_.c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                0666));
    if (!fd) {
        const int error = errno;
        const EntryStatus found = folder_.status(name_);
        if (found.kind == EntryStatus::Kind::link)
            throw WrongKind(found.kind, "is a symbolic link");
        if (found.kind == EntryStatus::Kind::folder || found.kind == EntryStatus::Kind::other)
            throw WrongKind(found.kind, "exists and is not a regular file");
        fail(error, "cannot open " + shown);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(errno, "cannot open " + shown);
    if (!S_ISREG(st.st_mode))
        throw WrongKind(kind_of(st.st_mode), "exists and is not a regular file");
    identity_ = identity_of(st);
    handle_ = fd.release();
}

AppendFile::~AppendFile() {
    ::close(descriptor(handle_));
}

std::uint64_t AppendFile::size() const {
    struct stat st {};
    if (::fstat(descriptor(handle_), &st) != 0)
        fail(errno, "cannot look at " + (folder_.path() / name_).string());
    return static_cast<std::uint64_t>(st.st_size);
}

void AppendFile::append(std::string_view data) {
    const int fd = descriptor(handle_);
    const std::uint64_t before = size();
    while (!data.empty()) {
        const ssize_t done = ::write(fd, data.data(), data.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            const int error = done < 0 ? errno : EIO;
            while (::ftruncate(fd, static_cast<off_t>(before)) != 0 && errno == EINTR) {
            }
            fail(error, "cannot write " + (folder_.path() / name_).string());
        }
        data.remove_prefix(static_cast<std::size_t>(done));
    }
}

void AppendFile::rename(std::string_view name) {
    const int dir = descriptor(folder_.native());
    const std::string to(name);
    // By name, so only while the name still leads to this file.
    if (!still_named())
        fail(ENOENT, "cannot rename " + (folder_.path() / name_).string());
    if (::renameat(dir, name_.c_str(), dir, to.c_str()) != 0)
        fail(errno, "cannot rename " + (folder_.path() / name_).string());
    name_ = to;
}

}  // namespace si::platform
