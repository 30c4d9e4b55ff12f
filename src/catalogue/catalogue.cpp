#include "catalogue/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "platform/file_hold.h"
#include "platform/text.h"

namespace si {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// nlohmann's messages start with "[json.exception.parse_error.101] "; the user needs only
// what follows.
std::string without_exception_tag(const std::string& message) {
    if (!message.empty() && message.front() == '[') {
        if (auto end = message.find("] "); end != std::string::npos)
            return message.substr(end + 2);
    }
    return message;
}

// Far above any real catalogue, which is a few kilobytes; a larger file is not one.
constexpr std::size_t max_catalogue_size = 16 * 1024 * 1024;

// Why reading failed: a system error, or a problem of our own wording.
struct ReadFailure {
    std::string reason;
};

// Reads the whole of `file`, which must be a regular file (also through a link) of at most
// max_catalogue_size bytes: a device or a FIFO might never end, and what it is is checked on
// the held file itself, so nothing can be swapped in between.
std::string read_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found)
        throw ReadFailure{std::generic_category().message(ENOENT)};
    std::optional<platform::FileHold> hold;
    try {
        hold.emplace(file);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::is_a_directory)
            throw ReadFailure{"it is a folder, not a file"};
        if (e.code() == platform::HoldError::not_a_regular_file)
            throw ReadFailure{"it is not a regular file (a device, a pipe or a socket)"};
        throw ReadFailure{e.code().message()};
    }
    const auto too_large = [] {
        throw ReadFailure{"it is larger than " + std::to_string(max_catalogue_size / 1024 / 1024) +
                          " MiB, far more than any catalogue"};
    };
    try {
        if (hold->size() > max_catalogue_size)
            too_large();
        // The file may grow while it is read; no more than the limit is ever held.
        std::string text(static_cast<std::size_t>(hold->size()) + 1, '\0');
        std::size_t length = 0;
        for (;;) {
            if (length == text.size()) {
                if (text.size() > max_catalogue_size)
                    too_large();
                text.resize(std::min(text.size() * 2, max_catalogue_size + 1));
            }
            const std::size_t got =
                hold->read_at(length, text.data() + length, text.size() - length);
            if (got == 0)
                break;
            length += got;
        }
        if (length > max_catalogue_size)
            too_large();
        text.resize(length);
        return text;
    } catch (const std::system_error& e) {
        throw ReadFailure{e.code().message()};
    }
}

// 64 hex digits in either case, returned in lower case; empty when `text` is not that.
std::string normalised_sha256(std::string_view text) {
    if (text.size() != 64)
        return {};
    std::string lower;
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            lower += c;
        else if (c >= 'a' && c <= 'f')
            lower += c;
        else if (c >= 'A' && c <= 'F')
            lower += static_cast<char>(c - 'A' + 'a');
        else
            return {};
    }
    return lower;
}

[[noreturn]] void malformed(const std::string& source, const std::string& problem) {
    throw CatalogueError("The catalogue " + source + " is malformed: " + problem);
}

// An entry's value: the URL text, or an object with "url" and optionally "sha256" and
// "publisher"; other members are left for later versions and ignored.
Entry read_entry(const std::string& filename, const nlohmann::ordered_json& value,
                 const std::string& where, const std::string& source) {
    const auto fail = [&](const std::string& problem) { malformed(source, problem); };
    if (value.is_string())
        return {filename, value.get<std::string>()};
    if (!value.is_object())
        fail(where + " is neither a URL string nor an object");

    Entry entry{filename, {}};
    const auto url = value.find("url");
    if (url == value.end())
        fail(where + " has no \"url\"");
    if (!url->is_string())
        fail("the \"url\" of " + where + " is not a string");
    entry.url = url->get<std::string>();

    if (const auto hash = value.find("sha256"); hash != value.end()) {
        if (!hash->is_string())
            fail("the \"sha256\" of " + where + " is not a string");
        entry.sha256 = normalised_sha256(hash->get_ref<const std::string&>());
        if (entry.sha256.empty())
            fail("the \"sha256\" of " + where + " is not 64 hexadecimal digits");
    }
    if (const auto publisher = value.find("publisher"); publisher != value.end()) {
        if (!publisher->is_string())
            fail("the \"publisher\" of " + where + " is not a string");
        // A blank name could never match a signer, so it would refuse every download.
        entry.publisher = std::string(trim_space(publisher->get_ref<const std::string&>()));
        if (entry.publisher.empty())
            fail("the \"publisher\" of " + where + " is empty");
    }
    if (const auto args = value.find("args"); args != value.end()) {
        if (!args->is_string())
            fail("the \"args\" of " + where + " is not a string");
        entry.args = args->get<std::string>();
    }
    if (const auto codes = value.find("success_codes"); codes != value.end()) {
        const auto not_codes = [&] {
            fail("the \"success_codes\" of " + where + " is not a list of exit codes");
        };
        if (!codes->is_array())
            not_codes();
        for (const auto& code : *codes) {
            // A Windows exit code is 32 bits; HRESULTs are often written as negative numbers.
            if (!code.is_number_integer())
                not_codes();
            const auto number = code.get<std::int64_t>();
            if (code.is_number_unsigned() ? code.get<std::uint64_t>() > 0xFFFFFFFFu
                                          : number < INT32_MIN)
                not_codes();
            entry.success_codes.push_back(static_cast<std::uint32_t>(number));
        }
    }
    if (const auto wait = value.find("wait"); wait != value.end()) {
        if (!wait->is_string() || wait->get<std::string>() != "tree")
            fail("the \"wait\" of " + where + " is not \"tree\"");
        entry.wait_for_tree = true;
    }
    return entry;
}

}  // namespace

std::filesystem::path catalogue_path(const std::filesystem::path& base_dir) {
    // Appended as text with a forward slash, which every platform accepts.
    return std::filesystem::path(base_dir.u8string() + u8"/data/installers.json");
}

Catalogue Catalogue::load(const std::filesystem::path& file) {
    const auto name = file.u8string();
    const std::string source(name.begin(), name.end());
    std::string text;
    try {
        text = read_file(file);
    } catch (const ReadFailure& failure) {
        throw CatalogueError("Cannot read the catalogue " + source + ": " + failure.reason);
    }
    return parse(text, source);
}

Catalogue Catalogue::parse(std::string_view text, const std::string& source) {
    if (text.starts_with(utf8_bom))
        text.remove_prefix(utf8_bom.size());

    // ordered_json keeps members in file order; a repeated name keeps its first place and
    // takes its last value.
    nlohmann::ordered_json document;
    try {
        document = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw CatalogueError("The catalogue " + source +
                             " is not valid JSON: " + without_exception_tag(e.what()));
    } catch (const std::bad_alloc&) {
        throw CatalogueError("The catalogue " + source + " needs more memory than is available");
    }
    auto fail = [&](const std::string& problem) { malformed(source, problem); };
    if (!document.is_object())
        fail("the top level is not an object");

    Catalogue catalogue;
    for (std::string_view category : category_names) {
        auto member = document.find(std::string(category));
        if (member == document.end())
            continue;
        if (!member->is_object())
            fail("\"" + std::string(category) + "\" is not an object");
        auto& entries = catalogue.installers_[std::string(category)];
        for (const auto& [filename, value] : member->items()) {
            const std::string where = "\"" + std::string(category) + "\" / \"" + filename + "\"";
            entries.push_back(read_entry(filename, value, where, source));
        }
    }
    return catalogue;
}

const std::vector<Entry>& Catalogue::entries(std::string_view category) const {
    static const std::vector<Entry> none;
    auto found = installers_.find(category);
    return found == installers_.end() ? none : found->second;
}

}  // namespace si
