#include "transfer/integrity.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/sha256.h"
#include "platform/text.h"
#include "transfer/names.h"
#include "transfer/path_rules.h"

namespace si {
namespace {

// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t max_record_size = 64 * 1024;

// "text/html", also with parameters ("text/html; charset=utf-8") and in any case.
bool is_html(std::string_view content_type) {
    const std::string type =
        ascii_lower(trim_space(content_type.substr(0, content_type.find(';'))));
    return type == "text/html";
}

}  // namespace

void check_body_kind(std::string_view saved_name, const ReceivedBody& body) {
    const std::optional<FileKind> kind = kind_of(saved_name);
    if (!kind)
        return;
    // How each kind of file begins: a program with "MZ", a package with the compound-file
    // signature, an archive with "PK".
    std::string_view magic = "MZ";
    if (kind == FileKind::package)
        magic = std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    else if (kind == FileKind::archive)
        magic = "PK";
    if (std::string_view(body.first_bytes).starts_with(magic))
        return;
    if (is_html(body.content_type))
        throw FetchError("the server sent a web page instead of an installer");
    // Read aloud as letters: "an .exe", "an .msi", but "a .zip".
    const char* article = kind == FileKind::archive ? "a " : "an ";
    throw FetchError("the server sent something that is not " + std::string(article) +
                     std::string(ending_of(*kind)) + " file");
}

void check_sha256(std::string_view expected, std::string_view actual) {
    if (actual != expected) {
        throw FetchError("the download's SHA-256 is " + std::string(actual) +
                         ", but the catalogue expects " + std::string(expected));
    }
}

bool is_signed_kind(std::string_view saved_name) {
    const std::optional<FileKind> kind = kind_of(saved_name);
    return kind && kind != FileKind::archive;
}

namespace {

constexpr std::string_view record_prefix = ".si-";
constexpr std::string_view record_suffix = ".pins";
constexpr std::size_t record_digits = 32;
// The longest name a folder holds on the systems the program runs on.
constexpr std::size_t longest_name = 255;

// An earlier version's record of `name`, which named no file: ".<name>.pins".
std::string legacy_record_name(std::string_view name) {
    return "." + std::string(name) + std::string(record_suffix);
}

std::string record_error(const char* what, std::string_view record, const std::string& reason) {
    return std::string(what) + " the publisher record " + std::string(record) + ": " + reason;
}

// The SHA-256 of the held file's content.
std::string sha256_of(const platform::FileHold& file, std::string_view record) {
    try {
        platform::Sha256 hash;
        std::vector<char> buffer(256 * 1024);
        for (std::uint64_t offset = 0;;) {
            const std::size_t got = file.read_at(offset, buffer.data(), buffer.size());
            if (got == 0)
                break;
            hash.update(buffer.data(), got);
            offset += got;
        }
        return hash.hex_digest();
    } catch (const std::exception& e) {
        throw std::runtime_error(record_error("cannot check", record, e.what()));
    }
}

// The record's text, read from its hold.
std::string record_text(const platform::FileHold& hold, std::string_view record) {
    std::string text(max_record_size + 1, '\0');
    std::size_t length = 0;
    try {
        length = hold.read_at(0, text.data(), text.size());
    } catch (const std::system_error& e) {
        throw std::runtime_error(record_error("cannot read", record, e.code().message()));
    }
    if (length > max_record_size)
        throw std::runtime_error(record_error("cannot read", record, "it is too large"));
    text.resize(length);
    return text;
}

// The record at `path`, held; nullopt when there is none.
std::optional<platform::FileHold> hold_record(const std::filesystem::path& path,
                                              std::string_view record) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    try {
        return platform::FileHold(path, platform::FileHold::Links::refuse);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory)
            return std::nullopt;
        throw std::runtime_error(record_error("cannot read", record, e.code().message()));
    }
}

// What a record says; an earlier version's records hold the publisher alone, and always one.
Pins pins_of(const nlohmann::json& document, std::string_view record, bool legacy) {
    const auto damaged = [&] {
        throw std::runtime_error(record_error("cannot read", record, "it is damaged"));
    };
    if (!document.is_object())
        damaged();
    Pins pins;
    if (const auto publisher = document.find("publisher"); publisher != document.end()) {
        if (!publisher->is_string())
            damaged();
        pins.publisher = std::string(trim_space(publisher->get_ref<const std::string&>()));
        if (pins.publisher.empty())
            damaged();
    } else if (legacy) {
        damaged();
    }
    if (legacy)
        return pins;
    try {
        if (const auto args = document.find("args"); args != document.end())
            pins.args = args->get<std::string>();
        if (const auto codes = document.find("success_codes"); codes != document.end()) {
            if (!codes->is_array())
                damaged();
            for (const auto& code : *codes) {
                if (!code.is_number_unsigned() || code.get<std::uint64_t>() > UINT32_MAX)
                    damaged();
                pins.success_codes.push_back(code.get<std::uint32_t>());
            }
        }
        if (const auto wait = document.find("wait"); wait != document.end()) {
            if (wait->get<std::string>() != "tree")
                damaged();
            pins.wait_for_tree = true;
        }
    } catch (const nlohmann::json::exception&) {
        damaged();
    }
    return pins;
}

bool names_file(const nlohmann::json& document, const std::string& name,
                const platform::FileHold& file, std::string_view record) {
    try {
        if (document.at("name").get<std::string>() != name ||
            document.at("size").get<std::uint64_t>() != file.size())
            return false;
        return document.at("sha256").get<std::string>() == sha256_of(file, record);
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const std::system_error& e) {
        throw std::runtime_error(record_error("cannot check", record, e.code().message()));
    }
}

}  // namespace

std::string record_name(std::string_view name) {
    return std::string(record_prefix) + platform::sha256_hex(name).substr(0, record_digits) +
           std::string(record_suffix);
}

void record_pins(const platform::Folder& folder, const std::string& name, const RecordedFile& file,
                 const Pins& pins) {
    const std::string record = record_name(name);
    nlohmann::json document{{"name", name}, {"size", file.size}, {"sha256", file.sha256}};
    if (!pins.publisher.empty())
        document["publisher"] = pins.publisher;
    if (!pins.args.empty())
        document["args"] = pins.args;
    if (!pins.success_codes.empty())
        document["success_codes"] = pins.success_codes;
    if (pins.wait_for_tree)
        document["wait"] = "tree";
    const std::string text = document.dump() + "\n";
    try {
        platform::NewFile out(folder, record);
        out.write(text.data(), text.size());
        out.commit();
    } catch (const std::system_error& e) {
        throw std::runtime_error(record_error("cannot save", record, e.code().message()));
    }
    // An earlier version's record of the name would otherwise stay for ever.
    const std::string legacy = legacy_record_name(name);
    if (legacy.size() <= longest_name) {
        std::error_code ec;
        std::filesystem::remove(folder.path() / utf8_path(legacy), ec);
    }
}

std::vector<std::string> record_names(std::string_view name) {
    std::vector<std::string> records{record_name(name)};
    if (legacy_record_name(name).size() <= longest_name)
        records.push_back(legacy_record_name(name));
    return records;
}

void remove_pins(const platform::Folder& folder, const std::string& name) {
    for (const std::string& record : record_names(name)) {
        std::error_code ec;
        std::filesystem::remove(folder.path() / utf8_path(record), ec);
        if (ec)
            throw std::runtime_error(record_error("cannot delete", record, ec.message()));
    }
}

void Record::release_and_delete() {
    const std::string record = utf8_string(hold_.path().filename());
    try {
        hold_.release_and_delete();
    } catch (const std::system_error& e) {
        throw std::runtime_error(record_error("cannot delete", record, e.code().message()));
    }
}

std::optional<Record> read_pins(const std::filesystem::path& folder, const std::string& name,
                                const platform::FileHold& file) {
    const std::string record = record_name(name);
    if (std::optional<platform::FileHold> hold = hold_record(folder / utf8_path(record), record)) {
        const auto document =
            nlohmann::json::parse(record_text(*hold, record), nullptr, /*allow_exceptions=*/false);
        Pins pins = pins_of(document, record, false);
        if (!names_file(document, name, file, record))
            throw std::runtime_error(record_error("cannot use", record,
                                                  "it belongs to another download of " + name +
                                                      " that did not complete; download it again"));
        return Record(std::move(*hold), std::move(pins));
    }
    const std::string legacy = legacy_record_name(name);
    if (legacy.size() > longest_name)
        return std::nullopt;
    std::optional<platform::FileHold> hold = hold_record(folder / utf8_path(legacy), legacy);
    if (!hold)
        return std::nullopt;
    const auto document =
        nlohmann::json::parse(record_text(*hold, legacy), nullptr, /*allow_exceptions=*/false);
    Pins pins = pins_of(document, legacy, true);
    return Record(std::move(*hold), std::move(pins));
}

void check_publisher(std::string_view expected, std::string_view actual) {
    const auto want = trim_space(expected);
    const auto have = trim_space(actual);
    if (want == have)
        return;
    if (have.empty()) {
        throw std::runtime_error(
            "the installer's signer has no common name, but the catalogue "
            "expects the publisher \"" +
            std::string(want) + "\"");
    }
    throw std::runtime_error("the installer is signed by \"" + std::string(have) +
                             "\", not by the expected publisher \"" + std::string(want) + "\"");
}

}  // namespace si
