#include "jobs/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "jobs/names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace si {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Member names

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Skips the part that starts at `pos` and the separators after it.
std::size_t skip_part(std::string_view name, std::size_t pos) {
    while (pos < name.size() && !is_separator(name[pos]))
        ++pos;
    while (pos < name.size() && is_separator(name[pos]))
        ++pos;
    return pos;
}

// Whether the part at `pos` is `upper`, in any case.
bool part_is(std::string_view name, std::size_t pos, std::string_view upper) {
    if (name.size() - pos < upper.size())
        return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const char c = name[pos + i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i])
            return false;
    }
    return pos + upper.size() == name.size() || is_separator(name[pos + upper.size()]);
}

// Where the relative part of `name` begins once the prefixes that make a name absolute are
// skipped: a device or long-path prefix ("\\?\", "\\.\", also with '/'), a network share
// ("\\server\share", also "\\?\UNC\server\share"), a drive letter ("C:", with or without a
// separator after it). Leading separators are left for the part loop, which drops empty parts.
std::size_t relative_start(std::string_view name) {
    std::size_t pos = 0;
    const bool two_separators = name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]);
    if (two_separators && name.size() >= 4 && (name[2] == '?' || name[2] == '.') &&
        is_separator(name[3])) {
        pos = 4;
        while (pos < name.size() && is_separator(name[pos]))
            ++pos;
        if (part_is(name, pos, "UNC"))
            return skip_part(name, skip_part(name, skip_part(name, pos)));
    } else if (two_separators && name.size() >= 3 && !is_separator(name[2])) {
        return skip_part(name, skip_part(name, 2));
    }
    if (name.size() >= pos + 2 && is_ascii_letter(name[pos]) && name[pos + 1] == ':')
        pos += 2;
    return pos;
}

// Applies the Windows rules to one part: the characters Windows refuses in a name become '_',
// then trailing dots and spaces go (Windows would drop them itself, so "a." and "a" are the
// same file there).
void windows_part(std::string& part) {
    for (char& c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::strchr(":<>|\"?*", c) != nullptr)
            c = '_';
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
        part.pop_back();
    // Writing to "nul.txt" or "COM1" would reach a device, losing the member or blocking on
    // a port: such a part gets a leading '_' and stays an ordinary name.
    if (!part.empty() && is_windows_device_name(part))
        part = "_" + part;
}

}  // namespace

std::string member_path(std::string_view name, PathRules rules) {
    std::string result;
    std::size_t pos = relative_start(name);
    while (pos < name.size()) {
        std::size_t end = pos;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        std::string part(name.substr(pos, end - pos));
        pos = end + 1;
        // The first part kept must not start with a drive either, wherever it stands ("/C:x",
        // "../C:x", "C:D:x"): mapped again, the result would lose it, so one name would
        // unpack to two different places.
        while (result.empty() && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':')
            part.erase(0, 2);

        if (rules == PathRules::windows) {
            windows_part(part);
        } else {
            // A NUL cannot be part of a POSIX name; the system would cut the name there.
            for (char& c : part) {
                if (c == '\0')
                    c = '_';
            }
        }
        // Checked after the rules above, so that no rule can turn a part into "." or "..".
        if (part.empty() || part == "." || part == "..")
            continue;
        if (!result.empty())
            result += '/';
        result += part;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Extraction

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive reads whole blocks of the archive at a time, and hands out decompressed data in
// blocks of its own, so memory use stays the same whatever the member's size. Reading only
// the headers needs a small block: each one sits in front of its member's data.
constexpr std::size_t read_block_size = 256 * 1024;
constexpr std::size_t header_block_size = 16 * 1024;

constexpr std::uint64_t mib = 1024 * 1024;

// The system's description of the last failure, as errno holds it.
std::string system_reason() {
    const int code = errno != 0 ? errno : EIO;
    return std::generic_category().message(code);
}

// libarchive's description of its last failure. Some of its texts end in a line break, which
// has no place in a status line.
std::string archive_message(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    return message.empty() ? fallback : message;
}

// "3.5 GiB", "120.0 KiB", "512 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The archive's bytes come from the hold, so what is unpacked is the file that was opened,
// whatever is renamed over its name meanwhile.
class HeldSource {
  public:
    HeldSource(const platform::FileHold& hold, std::size_t block_size)
        : hold_(hold), size_(file_size(hold)), buffer_(block_size) {}

    // Opens `a` on the hold, from its first byte.
    int open(archive* a) {
        position_ = 0;
        archive_read_set_read_callback(a, &HeldSource::read);
        archive_read_set_seek_callback(a, &HeldSource::seek);
        archive_read_set_skip_callback(a, &HeldSource::skip);
        archive_read_set_callback_data(a, this);
        return archive_read_open1(a);
    }

  private:
    static std::uint64_t file_size(const platform::FileHold& hold) {
        try {
            return hold.size();
        } catch (const std::system_error& e) {
            throw ArchiveError(e.what());
        }
    }

    static la_ssize_t read(archive* a, void* data, const void** block) {
        auto* self = static_cast<HeldSource*>(data);
        try {
            const std::size_t got =
                self->hold_.read_at(self->position_, self->buffer_.data(), self->buffer_.size());
            self->position_ += got;
            *block = self->buffer_.data();
            return static_cast<la_ssize_t>(got);
        } catch (const std::system_error& e) {
            archive_set_error(a, EIO, "%s", e.what());
            return ARCHIVE_FATAL;
        }
    }

    static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<HeldSource*>(data);
        la_int64_t base = 0;
        if (whence == SEEK_CUR)
            base = static_cast<la_int64_t>(self->position_);
        else if (whence == SEEK_END)
            base = static_cast<la_int64_t>(self->size_);
        if (offset < -base)
            return ARCHIVE_FATAL;
        self->position_ = static_cast<std::uint64_t>(base + offset);
        return base + offset;
    }

    static la_int64_t skip(archive*, void* data, la_int64_t request) {
        auto* self = static_cast<HeldSource*>(data);
        if (request <= 0 || self->position_ >= self->size_)
            return 0;
        const auto step =
            std::min(static_cast<std::uint64_t>(request), self->size_ - self->position_);
        self->position_ += step;
        return static_cast<la_int64_t>(step);
    }

    const platform::FileHold& hold_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
};

ArchivePtr open_zip(HeldSource& source) {
    ArchivePtr reader(archive_read_new());
    if (!reader)
        throw ArchiveError("Cannot create an archive reader");
    archive* a = reader.get();
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "The ZIP reader is not available"));
#ifdef _WIN32
    // A name without the UTF-8 flag is in the OEM code page of the system that wrote it; like
    // Windows' own ZIP folders, read it in this system's. Left alone, libarchive would take the
    // C library's locale, which maps each byte to the character of the same number.
    const std::string charset = "CP" + std::to_string(GetOEMCP());
    if (archive_read_set_format_option(a, "zip", "hdrcharset", charset.c_str()) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "The ZIP reader cannot read names"));
#endif
    if (source.open(a) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "Cannot open the archive"));
    return reader;
}

// The next member's header; nullptr at the end of the archive.
archive_entry* next_member(archive* a) {
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(a, &entry);
    if (result == ARCHIVE_EOF)
        return nullptr;
    // A warning is about the member's name, which the extractor checks itself.
    if (result < ARCHIVE_WARN || entry == nullptr)
        throw ArchiveError(archive_message(a, "The archive is damaged"));
    return entry;
}

// What the archive says its files take once unpacked, from its headers alone.
std::uint64_t declared_size(const platform::FileHold& hold) {
    HeldSource source(hold, header_block_size);
    const ArchivePtr reader = open_zip(source);
    std::uint64_t total = 0;
    while (archive_entry* entry = next_member(reader.get())) {
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry))
            continue;
        const auto size =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
}

// Room kept free beyond the archive's own size, for the file system's own needs and so that
// unpacking never leaves the disk full.
std::uint64_t space_reserve(std::uint64_t needed) {
    return std::max(64 * mib, needed / 20);
}

std::uint64_t available_space(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info space = fs::space(folder, ec);
    // Unknown: unpacking goes ahead, and a full disk fails the member being written.
    return ec ? UINT64_MAX : space.available;
}

// A reason a member cannot be unpacked, without the member's name in front.
class MemberError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

#ifdef _WIN32
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Created only if the name is free ("x"), so no file of anybody else's is ever opened.
std::FILE* create_output(const fs::path& path) {
    std::FILE* file = nullptr;
    const errno_t code = _wfopen_s(&file, path.c_str(), L"wbx");
    if (code != 0)
        errno = code;
    return file;
}
// Replaces `to` (on the same volume) in one step.
void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Where a file member goes.
struct Target {
    fs::path path;
};

// A member's data on its way to its name: a file beside the target under a hidden random
// name that no user file has, created only if that name is free. It replaces the target once
// complete and is removed on every other path, so a member that fails leaves neither a part
// of itself nor a damaged older file.
class OutputFile {
  public:
    explicit OutputFile(const Target& target) : target_(target.path) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, ".si-%016llx.tmp",
                          static_cast<unsigned long long>(random()));
            path_ = target_.parent_path() / name;
            errno = 0;
            file_.reset(create_output(path_));
            if (file_ || errno != EEXIST)
                break;
        }
        if (!file_)
            throw MemberError(system_reason());
    }
    ~OutputFile() {
        file_.reset();
        if (!committed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // false, with errno set, when the system refuses.
    bool write(const void* data, std::size_t size) {
        errno = 0;
        return std::fwrite(data, 1, size, file_.get()) == size;
    }

    // "" on success, else the system's reason.
    std::string commit() {
        errno = 0;
        if (std::fclose(file_.release()) != 0)
            return system_reason();
        std::error_code ec;
        replace_file(path_, target_, ec);
        if (ec)
            return ec.message();
        committed_ = true;
        return "";
    }

  private:
    fs::path target_;
    fs::path path_;
    FilePtr file_;
    bool committed_ = false;
};

// The folder being unpacked into, walked by path for each member.
class OutputTree {
  public:
    OutputTree(const fs::path& folder, const platform::FileIdentity& archive)
        : folder_(folder), archive_(archive) {}

    void folder(const std::string& name) { walk(name, true); }
    Target file(const std::string& name) { return {walk(name, false)}; }

  private:
    // Walks the member's path inside the folder, creating missing folders, and returns where
    // the member goes. No existing symbolic link is followed: a link in a folder position
    // fails the member, a link in the file's own place is replaced by the file. The archive
    // being read is never a member's target, whatever spelling leads there.
    fs::path walk(const std::string& name, bool is_folder) {
        fs::path current = folder_;
        std::string shown;
        bool existing = true;
        std::size_t pos = 0;
        while (pos <= name.size()) {
            std::size_t end = name.find('/', pos);
            if (end == std::string::npos)
                end = name.size();
            const bool last = end == name.size();
            current /= utf8_path(std::string_view(name).substr(pos, end - pos));
            shown = name.substr(0, end);
            pos = end + 1;
            const bool folder_wanted = is_folder || !last;

            if (existing) {
                std::error_code ec;
                const fs::file_status status = fs::symlink_status(current, ec);
                if (ec && status.type() != fs::file_type::not_found)
                    throw MemberError(ec.message());
                if (status.type() == fs::file_type::not_found) {
                    existing = false;
                } else if (fs::is_symlink(status)) {
                    if (folder_wanted)
                        throw MemberError("\"" + shown + "\" is a symbolic link");
                    if (!fs::remove(current, ec) && ec)
                        throw MemberError(ec.message());
                } else if (folder_wanted) {
                    if (!fs::is_directory(status))
                        throw MemberError("\"" + shown + "\" exists and is not a folder");
                } else if (fs::is_directory(status)) {
                    throw MemberError("a folder of that name exists");
                } else if (!fs::is_regular_file(status)) {
                    throw MemberError("exists and is not a regular file");
                } else if (platform::file_identity(current) == archive_) {
                    throw MemberError("this is the archive being unpacked");
                }
            }
            if (!existing && folder_wanted) {
                std::error_code ec;
                fs::create_directory(current, ec);
                if (ec)
                    throw MemberError(ec.message());
            }
        }
        return current;
    }

    const fs::path& folder_;
    platform::FileIdentity archive_;
};
#else
[[noreturn]] void throw_system_reason() {
    throw MemberError(system_reason());
}

// An open descriptor, closed with the object.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // The result of close(), for a file whose last write the system reports only there.
    int release_and_close() { return ::close(std::exchange(fd_, -1)); }
    void reset() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// Where a file member goes: a name in an opened folder, and whether a file of that name is
// there already.
struct Target {
    int folder;
    std::string name;
    bool existing;
};

// A member's data on its way to its name. Where no file of that name exists it is created
// under the name itself, only if the name is still free, and removed again unless all of it
// arrives. An existing file is replaced only once the member is complete: the data goes to a
// file beside it under a hidden random name that no user file has, created only if that name
// is free, which then takes the target's name in one step or is removed. Either way a member
// that fails leaves neither a part of itself nor a damaged older file.
class OutputFile {
  public:
    explicit OutputFile(const Target& target) : folder_(target.folder), target_(target.name) {
        if (!target.existing) {
            fd_ = Descriptor(::openat(folder_, target_.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_.get() >= 0)
                return;
            if (errno != EEXIST)
                throw_system_reason();
            // Something took the name meanwhile: it is replaced like an older file.
        }
        static thread_local std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, ".si-%016llx.tmp",
                          static_cast<unsigned long long>(random()));
            fd_ = Descriptor(::openat(folder_, name,
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_.get() >= 0) {
                pending_ = name;
                return;
            }
            if (errno != EEXIST)
                break;
        }
        throw_system_reason();
    }
    ~OutputFile() {
        fd_.reset();
        if (!committed_)
            ::unlinkat(folder_, (pending_.empty() ? target_ : pending_).c_str(), 0);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // false, with errno set, when the system refuses.
    bool write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t done = ::write(fd_.get(), bytes, size);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (done == 0) {
                errno = EIO;
                return false;
            }
            bytes += done;
            size -= static_cast<std::size_t>(done);
        }
        return true;
    }

    // "" on success, else the system's reason.
    std::string commit() {
        errno = 0;
        if (fd_.release_and_close() != 0)
            return system_reason();
        if (!pending_.empty() &&
            ::renameat(folder_, pending_.c_str(), folder_, target_.c_str()) != 0)
            return system_reason();
        committed_ = true;
        return "";
    }

  private:
    int folder_;
    std::string target_;
    std::string pending_;  // the hidden name, when an existing file is replaced
    Descriptor fd_;
    bool committed_ = false;
};

// The folder being unpacked into, opened once. Each step of a member's path is looked up in
// the opened folder above it, never following a symbolic link, and the folders of the last
// member's path stay open: members of one folder mostly follow each other, so each of them
// costs one lookup of its own name.
class OutputTree {
  public:
    OutputTree(const fs::path& folder, const platform::FileIdentity& archive)
        : root_(::open(folder.c_str(), folder_flags)), archive_(archive) {
        if (root_.get() < 0)
            throw ArchiveError(utf8_string(folder) + ": " + system_reason());
    }

    void folder(const std::string& name) { walk(name, name.size()); }

    // Walks to the file's folder and looks at what its name holds now: a symbolic link there
    // is removed (the file replaces the link, never what it points to), anything but a
    // regular file fails the member, and so does the archive being read, whatever spelling
    // leads there.
    Target file(const std::string& name) {
        const std::size_t slash = name.rfind('/');
        const int parent = slash == std::string::npos ? root_.get() : walk(name, slash);
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        struct stat st {};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw_system_reason();
            return {parent, std::move(leaf), false};
        }
        if (S_ISLNK(st.st_mode)) {
            if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT)
                throw_system_reason();
            return {parent, std::move(leaf), false};
        }
        if (S_ISDIR(st.st_mode))
            throw MemberError("a folder of that name exists");
        if (!S_ISREG(st.st_mode))
            throw MemberError("exists and is not a regular file");
        const platform::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), 0,
                                              static_cast<std::uint64_t>(st.st_ino)};
        if (identity == archive_)
            throw MemberError("this is the archive being unpacked");
        return {parent, std::move(leaf), true};
    }

  private:
#ifdef O_PATH
    static constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    static constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

    // Opens the folders of name[0, end), creating those that are missing, and returns the
    // innermost one.
    int walk(const std::string& name, std::size_t end) {
        int parent = root_.get();
        std::size_t depth = 0;
        std::size_t pos = 0;
        while (pos < end) {
            std::size_t stop = name.find('/', pos);
            if (stop == std::string::npos || stop > end)
                stop = end;
            const std::string_view part = std::string_view(name).substr(pos, stop - pos);
            if (depth < open_.size() && open_[depth].name == part) {
                parent = open_[depth].fd.get();
            } else {
                open_.resize(depth);
                open_.push_back({std::string(part),
                                 open_folder(parent, std::string(part), name.substr(0, stop))});
                parent = open_.back().fd.get();
            }
            ++depth;
            pos = stop + 1;
        }
        open_.resize(depth);
        return parent;
    }

    // `part` in `parent` as a folder, created if missing; `shown` is its path for messages.
    static Descriptor open_folder(int parent, const std::string& part, const std::string& shown) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Descriptor fd(::openat(parent, part.c_str(), folder_flags | O_NOFOLLOW));
            if (fd.get() >= 0)
                return fd;
            if (errno != ENOENT || attempt > 0)
                break;
            if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST)
                throw_system_reason();
        }
        const int error = errno;
        struct stat st {};
        if (::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                throw MemberError("\"" + shown + "\" is a symbolic link");
            if (!S_ISDIR(st.st_mode))
                throw MemberError("\"" + shown + "\" exists and is not a folder");
        }
        errno = error;
        throw_system_reason();
    }

    struct OpenFolder {
        std::string name;
        Descriptor fd;
    };

    Descriptor root_;
    platform::FileIdentity archive_;
    std::vector<OpenFolder> open_;  // the folders of the last path walked, outermost first
};

// ZIP names are UTF-8 (or the archive's own bytes), but libarchive converts them to the
// character set of the current locale and loses a name it cannot convert: in the "C" locale
// every non-ASCII name. This thread therefore reads archives with a UTF-8 character set, and
// gets the previous locale back afterwards; other threads are not affected.
class Utf8Names {
  public:
    Utf8Names() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_ != static_cast<locale_t>(0))
            previous_ = uselocale(utf8_);
    }
    ~Utf8Names() {
        if (utf8_ != static_cast<locale_t>(0)) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

  private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(0);
};
#endif

// The current member's compression method as libarchive names it in the format name, which
// it sets for each member: "deflation" from "ZIP 2.0 (deflation)". "" when there is none.
std::string_view method_name(archive* a) {
    const char* format = archive_format_name(a);
    const std::string_view name = format != nullptr ? format : "";
    const std::size_t open = name.rfind('(');
    if (open == std::string_view::npos || name.back() != ')')
        return {};
    return name.substr(open + 1, name.size() - open - 2);
}

// The methods a member may be stored with: stored, deflate, bzip2 and LZMA. libarchive also
// reads xz and PPMd members; those are refused like any other method.
bool allowed_method(std::string_view method) {
    return method == "uncompressed" || method == "deflation" || method == "bzip" ||
           method == "lzma";
}

// The member's name as UTF-8.
std::string member_name(archive* a, archive_entry* entry) {
#ifdef _WIN32
    // Windows keeps names as UTF-16: libarchive decodes them (UTF-8 when the member says so,
    // else the archive's code page) into the wide form, while its narrow forms go through the
    // C library's locale and lose every name that locale cannot spell.
    if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
        try {
            return utf8_string(fs::path(wide));
        } catch (const std::system_error&) {
            // an unpaired surrogate: no UTF-8 form
        }
    }
#else
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr)
        raw = archive_entry_pathname(entry);
    if (raw != nullptr)
        return raw;
#endif
    throw ArchiveError(archive_message(a, "A member name cannot be read"));
}

class Extractor {
  public:
    Extractor(archive* a, const fs::path& folder, PathRules rules,
              const platform::FileIdentity& archive_identity)
        : archive_(a), rules_(rules), tree_(folder, archive_identity) {}

    void member(archive_entry* entry) {
        name_ = member_path(member_name(archive_, entry), rules_);

        // Refused members fail the archive even where they would have been skipped.
        if (archive_entry_is_encrypted(entry))
            refuse("Encrypted member");
        const std::string_view method = method_name(archive_);
        if (!allowed_method(method)) {
            refuse("Unsupported ZIP compression method (" +
                   std::string(method.empty() ? "unknown" : method) + ")");
        }

        if (name_.empty())
            return;
        // Links, devices, FIFOs and sockets are skipped: a link written as a file would only
        // hold its target's name, and creating one could point later members out of the
        // folder.
        if (archive_entry_hardlink(entry) != nullptr)
            return;
        try {
            switch (archive_entry_filetype(entry)) {
                case AE_IFDIR:
                    tree_.folder(name_);
                    return;
                case AE_IFREG:
                    write_file(tree_.file(name_),
                               archive_entry_size_is_set(entry)
                                   ? std::max<la_int64_t>(archive_entry_size(entry), 0)
                                   : -1);
                    return;
                default:
                    return;
            }
        } catch (const MemberError& e) {
            fail(e.what());
        }
    }

  private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw ArchiveError(name_.empty() ? reason : name_ + ": " + reason);
    }

    // Fails with libarchive's own description of why the member's data cannot be read, which
    // it gives on the first read.
    [[noreturn]] void refuse(const std::string& fallback) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        if (archive_read_data_block(archive_, &block, &size, &offset) < ARCHIVE_OK)
            fail(archive_message(archive_, fallback.c_str()));
        fail(fallback);
    }

    // Streams the member's data into its output file, which takes the target's name once all
    // of it has arrived and its checksum has matched (libarchive reports a mismatch with the
    // last block). Nothing is created for a member that cannot be read at all, and a member
    // may not hold more than its header declares (`declared`, -1 when unknown): the free
    // space was checked against those sizes.
    void write_file(const Target& target, la_int64_t declared) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(archive_, &block, &size, &offset);
        if (result < ARCHIVE_OK && size == 0)
            fail(archive_message(archive_, "The member's data cannot be read"));

        OutputFile output(target);
        std::uint64_t written = 0;
        // ZIP data is one run from offset 0, without holes, so the offsets need no handling.
        for (;;) {
            written += size;
            if (declared >= 0 && written > static_cast<std::uint64_t>(declared))
                fail("holds more data than the archive declares (" +
                     size_text(static_cast<std::uint64_t>(declared)) + ")");
            if (size > 0 && !output.write(block, size))
                fail(system_reason());
            if (result == ARCHIVE_EOF)
                break;
            if (result < ARCHIVE_OK)
                fail(archive_message(archive_, "The member's data cannot be read"));
            size = 0;
            result = archive_read_data_block(archive_, &block, &size, &offset);
        }
        const std::string error = output.commit();
        if (!error.empty())
            fail(error);
    }

    archive* archive_;
    PathRules rules_;
    OutputTree tree_;
    std::string name_;
};

}  // namespace

void extract_zip(const platform::FileHold& held, const fs::path& folder,
                 const ExtractOptions& options) {
#ifndef _WIN32
    const Utf8Names utf8_names;
#endif
    // Read before anything is written: an archive that is damaged in its headers, or that
    // would not fit, leaves the folder as it was.
    const std::uint64_t needed = declared_size(held);

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw ArchiveError(utf8_string(folder) + ": " + ec.message());

    const std::uint64_t reserve = space_reserve(needed);
    const std::uint64_t available =
        options.free_space ? options.free_space(folder) : available_space(folder);
    if (needed > available || available - needed < reserve) {
        throw ArchiveError("Not enough free space: unpacking needs " + size_text(needed) + " and " +
                           size_text(reserve) + " to spare, but " + size_text(available) +
                           " is free");
    }

    HeldSource source(held, read_block_size);
    const ArchivePtr reader = open_zip(source);
    Extractor extractor(reader.get(), folder, options.rules, held.identity());
    while (archive_entry* entry = next_member(reader.get()))
        extractor.member(entry);
}

void extract_zip(const fs::path& archive_path, const fs::path& folder, PathRules rules) {
    std::optional<platform::FileHold> held;
    try {
        held.emplace(archive_path);
    } catch (const std::system_error& e) {
        throw ArchiveError(e.what());
    }
    ExtractOptions options;
    options.rules = rules;
    extract_zip(*held, folder, options);
}

}  // namespace si
