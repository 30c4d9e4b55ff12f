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
#include <vector>

#include "jobs/names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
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

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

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

#ifdef _WIN32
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
#else
// Created only if the name is free ("x"), and not inherited by installers started meanwhile.
std::FILE* create_output(const fs::path& path) {
    return std::fopen(path.c_str(), "wbxe");
}
void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
}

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

// A member's data on its way to its name: a file beside the target under a hidden random
// name that no user file has, created only if that name is free. It replaces the target once
// complete and is removed on every other path, so a member that fails leaves neither a part
// of itself nor a damaged older file.
class PendingFile {
  public:
    explicit PendingFile(const fs::path& target) : target_(target) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, ".si-%016llx.tmp",
                          static_cast<unsigned long long>(random()));
            path_ = target.parent_path() / name;
            errno = 0;
            file_.reset(create_output(path_));
            if (file_ || errno != EEXIST)
                return;
        }
    }
    ~PendingFile() {
        file_.reset();
        if (!committed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    std::FILE* file() const { return file_.get(); }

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
        : archive_(a), folder_(folder), rules_(rules), archive_identity_(archive_identity) {}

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
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                prepare(true);
                return;
            case AE_IFREG: {
                const fs::path target = prepare(false);
                write_file(target, archive_entry_size_is_set(entry)
                                       ? std::max<la_int64_t>(archive_entry_size(entry), 0)
                                       : -1);
                return;
            }
            default:
                return;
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

    // Walks the member's path inside the folder, creating missing folders, and returns where
    // the member goes. No existing symbolic link is followed: a link in a folder position
    // fails the member, a link in the file's own place is replaced by the file. The archive
    // being read is never a member's target, whatever spelling leads there.
    fs::path prepare(bool is_folder) {
        fs::path current = folder_;
        std::string shown;
        bool existing = true;
        std::size_t pos = 0;
        while (pos <= name_.size()) {
            std::size_t end = name_.find('/', pos);
            if (end == std::string::npos)
                end = name_.size();
            const bool last = end == name_.size();
            current /= utf8_path(std::string_view(name_).substr(pos, end - pos));
            shown = name_.substr(0, end);
            pos = end + 1;
            const bool folder_wanted = is_folder || !last;

            if (existing) {
                std::error_code ec;
                const fs::file_status status = fs::symlink_status(current, ec);
                if (ec && status.type() != fs::file_type::not_found)
                    fail(ec.message());
                if (status.type() == fs::file_type::not_found) {
                    existing = false;
                } else if (fs::is_symlink(status)) {
                    if (folder_wanted)
                        fail("\"" + shown + "\" is a symbolic link");
                    if (!fs::remove(current, ec) && ec)
                        fail(ec.message());
                } else if (folder_wanted) {
                    if (!fs::is_directory(status))
                        fail("\"" + shown + "\" exists and is not a folder");
                } else if (fs::is_directory(status)) {
                    fail("a folder of that name exists");
                } else if (!fs::is_regular_file(status)) {
                    fail("exists and is not a regular file");
                } else if (platform::file_identity(current) == archive_identity_) {
                    fail("this is the archive being unpacked");
                }
            }
            if (!existing && folder_wanted) {
                std::error_code ec;
                fs::create_directory(current, ec);
                if (ec)
                    fail(ec.message());
            }
        }
        return current;
    }

    // Streams the member's data into a pending file that replaces `path` once all of it has
    // arrived and its checksum has matched (libarchive reports a mismatch with the last
    // block). Nothing is created for a member that cannot be read at all, and a member may
    // not hold more than its header declares (`declared`, -1 when unknown): the free space
    // was checked against those sizes.
    void write_file(const fs::path& path, la_int64_t declared) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(archive_, &block, &size, &offset);
        if (result < ARCHIVE_OK && size == 0)
            fail(archive_message(archive_, "The member's data cannot be read"));

        PendingFile pending(path);
        if (pending.file() == nullptr)
            fail(system_reason());
        std::uint64_t written = 0;
        // ZIP data is one run from offset 0, without holes, so the offsets need no handling.
        for (;;) {
            written += size;
            if (declared >= 0 && written > static_cast<std::uint64_t>(declared))
                fail("holds more data than the archive declares (" +
                     size_text(static_cast<std::uint64_t>(declared)) + ")");
            errno = 0;
            if (size > 0 && std::fwrite(block, 1, size, pending.file()) != size)
                fail(system_reason());
            if (result == ARCHIVE_EOF)
                break;
            if (result < ARCHIVE_OK)
                fail(archive_message(archive_, "The member's data cannot be read"));
            size = 0;
            result = archive_read_data_block(archive_, &block, &size, &offset);
        }
        const std::string error = pending.commit();
        if (!error.empty())
            fail(error);
    }

    archive* archive_;
    const fs::path& folder_;
    PathRules rules_;
    platform::FileIdentity archive_identity_;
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
