#include "transfer/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

    const platform::Folder& root() const { return root_; }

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

// What becomes of a member, from its header alone.
struct Plan {
    enum class Kind { file, folder, skipped, refused, reserved };
    Kind kind = Kind::skipped;
    std::string name;    // where it goes, as member_path() gives it
    std::string reason;  // why a member is refused, or which part of its name is reserved
};

// Throws ArchiveError for a name that cannot be read.
Plan plan_member(archive* a, archive_entry* entry, PathRules rules) {
    using Kind = Plan::Kind;
    Plan plan;
    plan.name = member_path(member_name(a, entry), rules);
    // Refused members fail the archive even where they would have been skipped.
    if (archive_entry_is_encrypted(entry)) {
        plan.kind = Kind::refused;
        plan.reason = "Encrypted member";
        return plan;
    }
    if (const std::string_view method = method_name(a); !allowed_method(method)) {
        plan.kind = Kind::refused;
        plan.reason = "Unsupported ZIP compression method (" +
                      std::string(method.empty() ? "unknown" : method) + ")";
        return plan;
    }
    if (plan.name.empty())
        return plan;
    // The program's records and temporaries in the folder are its own: an archive could
    // otherwise pin another publisher for an installer beside it, or leave files for the sweep
    // of temporaries.
    if (const auto reserved = reserved_part(plan.name)) {
        plan.kind = Kind::reserved;
        plan.reason = *reserved;
        return plan;
    }
    // Links, devices, FIFOs and sockets are skipped: a link written as a file would only hold
    // its target's name, and creating one could point later members out of the folder.
    if (archive_entry_hardlink(entry) != nullptr)
        return plan;
    if (archive_entry_filetype(entry) == AE_IFDIR)
        plan.kind = Kind::folder;
    else if (archive_entry_filetype(entry) == AE_IFREG)
        plan.kind = Kind::file;
    return plan;
}

// What the headers alone say of an archive.
struct Survey {
    std::uint64_t size = 0;   // what its files take once unpacked, as declared
    std::vector<bool> files;  // by member: whether it is a file the extractor names
};

Survey survey(const platform::FileHold& hold, PathRules rules) {
    HeldSource source(hold, header_block_size);
    const ArchivePtr reader = open_zip(source);
    archive* a = reader.get();
    Survey found;
    while (archive_entry* entry = next_member(a)) {
        bool file = false;
        try {
            file = plan_member(a, entry, rules).kind == Plan::Kind::file;
        } catch (const ArchiveError&) {
            // a name that cannot be read fails the archive there, when its turn comes
        }
        found.files.push_back(file);
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry))
            continue;
        const auto size =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        found.size = size > UINT64_MAX - found.size ? UINT64_MAX : found.size + size;
    }
    return found;
}

// A regular member's data, unpacked into a new file that has no name yet.
struct Unpacked {
    std::unique_ptr<platform::NewFile> file;  // null when the member failed
    std::string error;                        // why it failed
    bool unreadable = false;                  // failed before any of its data was read
};

// Streams the current member's data into a new file made in `folder`. The file holds all of it
// once its checksum has matched (libarchive reports a mismatch with the last block); a member
// may not hold more than its header declares (the free space was checked against those
// sizes). Nothing is made for a member that cannot be read at all. `stopping` abandons it.
Unpacked unpack(archive* a, archive_entry* entry, const platform::Folder& folder,
                const std::atomic<bool>& stopping) {
    const la_int64_t declared =
        archive_entry_size_is_set(entry) ? std::max<la_int64_t>(archive_entry_size(entry), 0) : -1;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int result = archive_read_data_block(a, &block, &size, &offset);
    if (result < ARCHIVE_OK && size == 0)
        return {nullptr, archive_message(a, "the member's data cannot be read"), true};
    Unpacked unpacked;
    try {
        // The name is only for the file's own messages, of which the member's failure shows
        // the system's reason alone; the member's name comes when it is committed.
        unpacked.file = std::make_unique<platform::NewFile>(folder, ".member");
        std::uint64_t written = 0;
        // ZIP data is one run from offset 0, without holes, so the offsets need no handling.
        for (;;) {
            written += size;
            if (declared >= 0 && written > static_cast<std::uint64_t>(declared)) {
                return {nullptr, "holds more data than the archive declares (" +
                                     size_text(static_cast<std::uint64_t>(declared)) + ")"};
            }
            if (size > 0)
                unpacked.file->write(block, size);
            if (result == ARCHIVE_EOF)
                return unpacked;
            if (result < ARCHIVE_OK)
                return {nullptr, archive_message(a, "the member's data cannot be read")};
            if (stopping.load(std::memory_order_relaxed))
                return {nullptr, "stopped"};
            size = 0;
            result = archive_read_data_block(a, &block, &size, &offset);
        }
    } catch (const std::system_error& e) {
        return {nullptr, e.code().message()};
    }
}

// Unpacks the data of regular members on threads of their own, each with a reader of its
// own over the hold, member i on worker i % count, into new files made in `folder` (the one
// unpacked into). The thread that goes through the archive takes each member's file in
// turn; workers go at most `lead` members beyond it, so only that many new files wait.
class Unpackers {
  public:
    Unpackers(const platform::FileHold& held, const platform::Folder& folder,
              const std::vector<bool>& files, unsigned count)
        : held_(held),
          folder_(folder),
          files_(files),
          count_(count),
          finished_(count, false),
          ended_with_(count) {
        for (unsigned worker = 0; worker < count; ++worker) {
            try {
                threads_.emplace_back([this, worker] { work(worker); });
            } catch (const std::system_error& e) {
                // The members of a worker that never started fail with the reason.
                std::lock_guard lock(mutex_);
                finished_[worker] = true;
                ended_with_[worker] = std::string("cannot start a thread: ") + e.what();
            }
        }
    }

    // Stops the workers; the files nobody took go, without ever having had a name.
    ~Unpackers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    Unpackers(const Unpackers&) = delete;
    Unpackers& operator=(const Unpackers&) = delete;

    // The member at `index` is being looked at: workers may go on up to `lead` members beyond,
    // and what was made for members before it and not taken (a member skipped) goes.
    void reached(std::size_t index) {
        std::vector<Unpacked> dropped;
        {
            std::lock_guard lock(mutex_);
            reached_ = index;
            while (!ready_.empty() && ready_.begin()->first < index) {
                dropped.push_back(std::move(ready_.begin()->second));
                ready_.erase(ready_.begin());
            }
        }
        // Waking the workers for every member would cost more than small members take.
        if (index % (lead / 4) == 0)
            room_.notify_all();
    }

    // The data of the regular member at `index`, once its worker has it.
    Unpacked take(std::size_t index) {
        const std::size_t worker = index % count_;
        std::unique_lock lock(mutex_);
        wanted_ = index;
        taken_.wait(lock, [&] { return ready_.count(index) > 0 || finished_[worker]; });
        wanted_ = no_member;
        const auto found = ready_.find(index);
        if (found == ready_.end()) {
            const std::string& why = ended_with_[worker];
            return {nullptr, why.empty() ? "the archive is damaged" : why, true};
        }
        Unpacked unpacked = std::move(found->second);
        ready_.erase(found);
        return unpacked;
    }

  private:
    static constexpr std::size_t lead = 64;

    void work(std::size_t worker) {
        try {
            const platform::ArchiveNameScope names;
            HeldSource source(held_, read_block_size);
            const ArchivePtr reader = open_zip(source);
            archive* a = reader.get();
            for (std::size_t index = 0; archive_entry* entry = next_member(a); ++index) {
                if (index % count_ != worker || index >= files_.size() || !files_[index])
                    continue;
                {
                    std::unique_lock lock(mutex_);
                    room_.wait(lock, [&] { return stopping_ || index < reached_ + lead; });
                    if (stopping_)
                        break;
                }
                Unpacked unpacked = unpack(a, entry, folder_, stopping_);
                std::lock_guard lock(mutex_);
                ready_.emplace(index, std::move(unpacked));
                if (wanted_ == index)
                    taken_.notify_one();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            ended_with_[worker] = e.what();
        }
        std::lock_guard lock(mutex_);
        finished_[worker] = true;
        taken_.notify_one();
    }

    const platform::FileHold& held_;
    const platform::Folder& folder_;
    const std::vector<bool>& files_;
    const std::size_t count_;
    static constexpr std::size_t no_member = SIZE_MAX;

    std::mutex mutex_;
    std::condition_variable room_;   // workers wait for the members to come within `lead`
    std::condition_variable taken_;  // the thread that names the files waits for `wanted_`
    std::map<std::size_t, Unpacked> ready_;
    std::size_t reached_ = 0;
    std::size_t wanted_ = no_member;
    std::atomic<bool> stopping_{false};
    std::vector<bool> finished_;
    std::vector<std::string> ended_with_;
    std::vector<std::thread> threads_;  // last: started once all else is there
};

// Goes through the members in the archive's order, as if it unpacked one after another:
// checks each one, makes its folders, and gives each file its name in its turn. A member that
// fails fails the archive: those before it keep their names, and nothing of those after it
// is left.
class Extractor {
  public:
    Extractor(archive* a, PathRules rules, OutputTree& tree, Unpackers& unpackers)
        : archive_(a), rules_(rules), tree_(tree), unpackers_(unpackers) {}

    void member(archive_entry* entry, std::size_t index) {
        using Kind = Plan::Kind;
        Plan plan = plan_member(archive_, entry, rules_);
        name_ = std::move(plan.name);
        try {
            switch (plan.kind) {
                case Kind::refused:
                    refuse(plan.reason);
                case Kind::reserved:
                    fail("the name \"" + plan.reason + "\" is kept for the program's own files");
                case Kind::folder:
                    tree_.folder(name_);
                    return;
                case Kind::file:
                    name_file(unpackers_.take(index));
                    return;
                case Kind::skipped:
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

    // Gives the member's file its name, replacing an older file of that name; a member that
    // failed leaves neither a part of itself nor a damaged older file.
    void name_file(Unpacked unpacked) {
        if (unpacked.unreadable)
            fail(unpacked.error);
        const auto [folder, leaf] = tree_.file(name_);
        if (!unpacked.file)
            fail(unpacked.error);
        try {
            unpacked.file->commit(*folder, leaf);
        } catch (const std::system_error& e) {
            fail(e.code().message());
        }
    }

    archive* archive_;
    PathRules rules_;
    OutputTree& tree_;
    Unpackers& unpackers_;
    std::string name_;
};

// Threads that unpack members' data: two where the machine has a core for each besides the
// thread that names the files. More gain nothing on archives of many small members, where
// each reader's going through every header is what takes the time (and the C library's time
// zone lock, taken for each header's date, is shared by all).
unsigned unpacking_threads() {
    return std::thread::hardware_concurrency() >= 3 ? 2 : 1;
}

}  // namespace

void extract_zip(const platform::FileHold& held, const fs::path& folder,
                 const ExtractOptions& options) {
    const platform::ArchiveNameScope names;
    // Read before anything is written: an archive that is damaged in its headers, or that
    // would not fit, leaves the folder as it was.
    const Survey headers = survey(held, options.rules);
    const std::uint64_t needed = headers.size;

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

    OutputTree tree(folder, held.identity());
    Unpackers unpackers(held, tree.root(), headers.files,
                        options.threads > 0 ? options.threads : unpacking_threads());
    // Only the headers, and the data of a refused member's first block.
    HeldSource source(held, header_block_size);
    const ArchivePtr reader = open_zip(source);
    Extractor extractor(reader.get(), options.rules, tree, unpackers);
    for (std::size_t index = 0; archive_entry* entry = next_member(reader.get()); ++index) {
        unpackers.reached(index);
        extractor.member(entry, index);
    }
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
