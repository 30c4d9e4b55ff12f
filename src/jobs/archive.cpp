#include "jobs/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "jobs/names.h"

#ifndef _WIN32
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
        part.insert(0, "_");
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
// blocks of its own, so memory use stays the same whatever the member's size.
constexpr std::size_t read_block_size = 256 * 1024;

// The system's description of the last failure, as errno holds it.
std::string system_reason() {
    const int code = errno != 0 ? errno : EIO;
    return std::generic_category().message(code);
}

std::string archive_message(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? text : fallback;
}

#ifdef _WIN32
int open_archive(archive* a, const fs::path& path) {
    return archive_read_open_filename_w(a, path.c_str(), read_block_size);
}
std::FILE* open_output(const fs::path& path) {
    std::FILE* file = nullptr;
    const errno_t code = _wfopen_s(&file, path.c_str(), L"wb");
    if (code != 0)
        errno = code;
    return file;
}
#else
int open_archive(archive* a, const fs::path& path) {
    return archive_read_open_filename(a, path.c_str(), read_block_size);
}
std::FILE* open_output(const fs::path& path) {
    return std::fopen(path.c_str(), "wb");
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

class Extractor {
  public:
    Extractor(archive* a, const fs::path& folder, PathRules rules)
        : archive_(a), folder_(folder), rules_(rules) {}

    void member(archive_entry* entry) {
        const char* raw = archive_entry_pathname_utf8(entry);
        if (raw == nullptr)
            raw = archive_entry_pathname(entry);
        if (raw == nullptr)
            throw ArchiveError(archive_message(archive_, "A member name cannot be read"));
        name_ = member_path(raw, rules_);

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
            case AE_IFREG:
                write_file(prepare(false));
                return;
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
    // fails the member, a link in the file's own place is replaced by the file.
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

    // Streams the member's data into `path`, replacing what was there. The file is opened
    // only once the first data block has arrived, so a member that cannot be read at all
    // leaves an existing file alone; a checksum failure arrives with the last block, which is
    // written before the failure is reported.
    void write_file(const fs::path& path) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(archive_, &block, &size, &offset);
        if (result < ARCHIVE_OK && size == 0)
            fail(archive_message(archive_, "The member's data cannot be read"));

        errno = 0;
        FilePtr file(open_output(path));
        if (!file)
            fail(system_reason());
        // ZIP data is one run from offset 0, without holes, so the offsets need no handling.
        for (;;) {
            if (size > 0 && std::fwrite(block, 1, size, file.get()) != size)
                fail(system_reason());
            if (result == ARCHIVE_EOF)
                break;
            if (result < ARCHIVE_OK)
                fail(archive_message(archive_, "The member's data cannot be read"));
            size = 0;
            result = archive_read_data_block(archive_, &block, &size, &offset);
        }
        errno = 0;
        if (std::fclose(file.release()) != 0)
            fail(system_reason());
    }

    archive* archive_;
    const fs::path& folder_;
    PathRules rules_;
    std::string name_;
};

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& folder, PathRules rules) {
#ifndef _WIN32
    const Utf8Names utf8_names;
#endif
    ArchivePtr reader(archive_read_new());
    if (!reader)
        throw ArchiveError("Cannot create an archive reader");
    archive* a = reader.get();
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "The ZIP reader is not available"));

    if (open_archive(a, archive_path) != ARCHIVE_OK) {
        std::string message = archive_message(a, "Cannot open the archive");
        // For a file that cannot be opened or read, libarchive names the file and leaves the
        // system's reason in its errno. A format it does not recognise has the errno EILSEQ,
        // a misuse EINVAL (its own codes for those), which say nothing a user could act on.
        const int code = archive_errno(a);
        if (code > 0 && code != EILSEQ && code != EINVAL)
            message += ": " + std::generic_category().message(code);
        throw ArchiveError(message);
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw ArchiveError(utf8_string(folder) + ": " + ec.message());

    Extractor extractor(a, folder, rules);
    for (;;) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(a, &entry);
        if (result == ARCHIVE_EOF)
            break;
        // A warning is about the member's name, which the extractor checks itself.
        if (result < ARCHIVE_WARN || entry == nullptr)
            throw ArchiveError(archive_message(a, "The archive is damaged"));
        extractor.member(entry);
    }
}

}  // namespace si
