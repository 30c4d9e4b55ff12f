// What both systems share of the file layer: the names of our temporaries.

#include "platform/files.h"

#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "platform/system.h"

namespace si::platform {

namespace {

constexpr std::string_view temporary_prefix = ".si-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t digits = 16;

bool is_hex_digits(std::string_view text, std::size_t count) {
    return text.size() == count &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".si-<16 hex digits><suffix>" after `prefix`.
bool has_form(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.starts_with(prefix) && name.ends_with(suffix) &&
           name.size() == prefix.size() + digits + suffix.size() &&
           is_hex_digits(name.substr(prefix.size(), digits), digits);
}

class HoldErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "file hold"; }
    std::string message(int code) const override {
        switch (static_cast<HoldError>(code)) {
            case HoldError::not_a_regular_file:
                return "Not a regular file";
            case HoldError::link:
                return platform::windows ? "It is a link or junction" : "It is a symbolic link";
        }
        return "Cannot hold the file";
    }
};

}  // namespace

Folder::~Folder() {
    close();
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

NewFile::~NewFile() {
    if (!committed_)
        discard();
}

bool AppendFile::still_named() const noexcept {
    try {
        const EntryStatus found = folder_.status(name_);
        return found.kind == EntryStatus::Kind::file && found.identity == identity_;
    } catch (const std::exception&) {
        return false;
    }
}

std::error_code make_error_code(HoldError error) {
    static const HoldErrorCategory category;
    return {static_cast<int>(error), category};
}

std::string temporary_name() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(temporary_prefix);
    std::uint64_t bits = random();
    for (std::size_t digit = 0; digit < digits; ++digit, bits >>= 4)
        name += hex[bits & 0x0F];
    name += temporary_suffix;
    return name;
}

bool is_temporary_name(std::string_view name) {
    // Earlier versions named a download's temporary ".si-download-<hex>.tmp" and a file being
    // deleted ".si-<hex>.del".
    return has_form(name, temporary_prefix, temporary_suffix) ||
           has_form(name, ".si-download-", temporary_suffix) ||
           has_form(name, temporary_prefix, ".del");
}

namespace {

void sweep(const Folder& folder, std::int64_t older_than, int depth) {
    std::vector<std::string> names;
    try {
        names = folder.names();
    } catch (const std::system_error&) {
        return;
    }
    for (const std::string& name : names) {
        try {
            const EntryStatus entry = folder.status(name);
            if (entry.kind == EntryStatus::Kind::folder && depth < 64)
                sweep(folder.child(name, false), older_than, depth + 1);
            else if (entry.kind == EntryStatus::Kind::file && is_temporary_name(name) &&
                     entry.modified < older_than)
                folder.remove_file(name, entry.identity);
        } catch (const std::exception&) {
            // gone meanwhile, or not ours to look into
        }
    }
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::hours age) {
    std::optional<Folder> folder;
    try {
        folder.emplace(path);
    } catch (const std::system_error&) {
        return;  // no folder, nothing to sweep
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    sweep(*folder, std::chrono::duration_cast<std::chrono::seconds>(now - age).count(), 0);
}

}  // namespace si::platform
