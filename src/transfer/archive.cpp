#include "transfer/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/archive_names.h"
#include "platform/files.h"
#include "platform/system.h"
#include "transfer/member_path.h"
#include "transfer/names.h"

namespace si {

namespace fs = std::filesystem;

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
        throw ArchiveError("cannot create an archive reader");
    archive* a = reader.get();
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "the ZIP reader is not available"));
    // A name without the UTF-8 flag is in some code page of the system that wrote it.
    const std::string charset = platform::legacy_zip_name_charset();
    if (!charset.empty() &&
        archive_read_set_format_option(a, "zip", "hdrcharset", charset.c_str()) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "the ZIP reader cannot read names"));
    if (source.open(a) != ARCHIVE_OK)
        throw ArchiveError(archive_message(a, "cannot open the archive"));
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
        throw ArchiveError(archive_message(a, "the archive is damaged"));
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

// The folder being unpacked into, opened once. Each step of a member's path is looked up in
// the opened folder above it, never following a link, and the folders of the last member's
// path stay open: members of one folder mostly follow each other, so each of them costs one
// lookup of its own name.
class OutputTree {
  public:
    OutputTree(const fs::path& folder, const platform::FileIdentity& archive)
        : root_(open_root(folder)), archive_(archive) {}

    void folder(const std::string& name) { walk(name, name.size()); }

    // The opened folder of the file `name` and its last part, once it is known that a member
    // may be written there: the name is free, or holds a regular file other than the archive
    // being read, whatever spelling leads there, or a link, which the file then replaces
    // (never what it points to).
    std::pair<const platform::Folder*, std::string> file(const std::string& name) {
        const std::size_t slash = name.rfind('/');
        const platform::Folder& parent = slash == std::string::npos ? root_ : walk(name, slash);
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        platform::EntryStatus found;
        try {
            found = parent.status(leaf);
        } catch (const std::system_error& e) {
            throw MemberError(e.code().message());
        }
        using Kind = platform::EntryStatus::Kind;
        if (found.kind == Kind::folder)
            throw MemberError("a folder of that name exists");
        if (found.kind == Kind::other)
            throw MemberError("exists and is not a regular file");
        if (found.kind == Kind::file && found.identity == archive_)
            throw MemberError("this is the archive being unpacked");
        return {&parent, std::move(leaf)};
    }

  private:
    static platform::Folder open_root(const fs::path& folder) {
        try {
            return platform::Folder(folder);
        } catch (const std::system_error& e) {
            throw ArchiveError(utf8_string(folder) + ": " + e.code().message());
        }
    }

    // Opens the folders of name[0, end), creating those that are missing, and returns the
    // innermost one.
    const platform::Folder& walk(const std::string& name, std::size_t end) {
        const platform::Folder* parent = &root_;
        std::size_t depth = 0;
        for (std::size_t pos = 0; pos < end; ++depth) {
            std::size_t stop = name.find('/', pos);
            if (stop == std::string::npos || stop > end)
                stop = end;
            const std::string_view part = std::string_view(name).substr(pos, stop - pos);
            if (depth >= open_.size() || open_[depth].name != part) {
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(depth), open_.end());
                open_.push_back(
                    {std::string(part), open_folder(*parent, part, name.substr(0, stop))});
            }
            parent = &open_[depth].folder;
            pos = stop + 1;
        }
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(depth), open_.end());
        return *parent;
    }

    // `part` in `parent` as a folder, created if missing; `shown` is its path for messages.
    static platform::Folder open_folder(const platform::Folder& parent, std::string_view part,
                                        const std::string& shown) {
        try {
            return parent.child(part, true);
        } catch (const platform::WrongKind& e) {
            throw MemberError("\"" + shown + "\" " + e.what());
        } catch (const std::system_error& e) {
            throw MemberError(e.code().message());
        }
    }

    struct OpenFolder {
        std::string name;
        platform::Folder folder;
    };

    platform::Folder root_;
    platform::FileIdentity archive_;
    std::vector<OpenFolder> open_;  // the folders of the last path walked, outermost first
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
    if constexpr (platform::windows) {
        // Windows keeps names as UTF-16: libarchive decodes them (UTF-8 when the member says
        // so, else the archive's code page) into the wide form, while its narrow forms go
        // through the C library's locale and lose every name that locale cannot spell.
        if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
            try {
                return utf8_string(fs::path(wide));
            } catch (const std::system_error&) {
                // an unpaired surrogate: no UTF-8 form
            }
        }
    } else {
        const char* raw = archive_entry_pathname_utf8(entry);
        if (raw == nullptr)
            raw = archive_entry_pathname(entry);
        if (raw != nullptr)
            return raw;
    }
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
        // The program's records and temporaries in the folder are its own: an archive could
        // otherwise pin another publisher for an installer beside it, or leave files for the
        // sweep of temporaries.
        if (const auto reserved = reserved_part(name_))
            fail("the name \"" + *reserved + "\" is kept for the program's own files");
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
                    write_file(archive_entry_size_is_set(entry)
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

    // Streams the member's data into a new file, which takes the member's name only once all
    // of it has arrived and its checksum has matched (libarchive reports a mismatch with the
    // last block); a member that fails leaves neither a part of itself nor a damaged older
    // file. Nothing is created for a member that cannot be read at all, and a member may not
    // hold more than its header declares (`declared`, -1 when unknown): the free space was
    // checked against those sizes.
    void write_file(la_int64_t declared) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int result = archive_read_data_block(archive_, &block, &size, &offset);
        if (result < ARCHIVE_OK && size == 0)
            fail(archive_message(archive_, "the member's data cannot be read"));

        const auto [folder, leaf] = tree_.file(name_);
        try {
            platform::NewFile output(*folder, leaf);
            std::uint64_t written = 0;
            // ZIP data is one run from offset 0, without holes, so the offsets need no handling.
            for (;;) {
                written += size;
                if (declared >= 0 && written > static_cast<std::uint64_t>(declared))
                    fail("holds more data than the archive declares (" +
                         size_text(static_cast<std::uint64_t>(declared)) + ")");
                if (size > 0)
                    output.write(block, size);
                if (result == ARCHIVE_EOF)
                    break;
                if (result < ARCHIVE_OK)
                    fail(archive_message(archive_, "the member's data cannot be read"));
                size = 0;
                result = archive_read_data_block(archive_, &block, &size, &offset);
            }
            output.commit();
        } catch (const std::system_error& e) {
            fail(e.code().message());
        }
    }

    archive* archive_;
    PathRules rules_;
    OutputTree tree_;
    std::string name_;
};

}  // namespace

void extract_zip(const platform::FileHold& held, const fs::path& folder,
                 const ExtractOptions& options) {
    const platform::ArchiveNameScope names;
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
        throw ArchiveError("not enough free space: unpacking needs " + size_text(needed) + " and " +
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
