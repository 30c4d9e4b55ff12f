#include "jobs/integrity.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "catalogue/catalogue.h"
#include "jobs/path_rules.h"

namespace si {
namespace {

// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t max_record_size = 64 * 1024;

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// "text/html", also with parameters ("text/html; charset=utf-8") and in any case.
bool is_html(std::string_view content_type) {
    const std::string type = lower(trim_space(content_type.substr(0, content_type.find(';'))));
    return type == "text/html";
}

std::string record_error(const char* what, const std::filesystem::path& record,
                         const std::string& reason) {
    return std::string(what) + " the publisher record " + utf8_string(record.filename()) + ": " +
           reason;
}

}  // namespace

void check_body_kind(std::string_view saved_name, const ReceivedBody& body) {
    struct Kind {
        std::string_view ending;
        std::string_view magic;
    };
    static constexpr Kind kinds[] = {
        {".exe", "MZ"},
        {".msi", std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
        {".zip", "PK"},
    };
    for (const Kind& kind : kinds) {
        if (!saved_name.ends_with(kind.ending))
            continue;
        if (std::string_view(body.first_bytes).starts_with(kind.magic))
            return;
        if (is_html(body.content_type))
            throw FetchError("the server sent a web page instead of an installer");
        throw FetchError("the server sent something that is not an " + std::string(kind.ending) +
                         " file");
    }
}

void check_sha256(std::string_view expected, std::string_view actual) {
    if (actual != expected) {
        throw FetchError("the download's SHA-256 is " + std::string(actual) +
                         ", but the catalogue expects " + std::string(expected));
    }
}

bool is_signed_kind(std::string_view saved_name) {
    return saved_name.ends_with(".exe") || saved_name.ends_with(".msi");
}

std::filesystem::path pins_path(const std::filesystem::path& file) {
    return file.parent_path() / utf8_path("." + utf8_string(file.filename()) + ".pins");
}

void record_pins(const std::filesystem::path& file, const std::optional<Pins>& pins) {
    const auto record = pins_path(file);
    if (!pins) {
        remove_pins(file);
        return;
    }
    // Written as a body is, under a temporary name of the fetcher's and renamed into place.
    const std::string text = nlohmann::json{{"publisher", pins->publisher}}.dump() + "\n";
    save_file_atomically(record, text);
}

std::optional<Pins> read_pins(const std::filesystem::path& file) {
    const auto record = pins_path(file);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(record, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    if (ec)
        throw std::runtime_error(record_error("Cannot read", record, ec.message()));
    if (status.type() != std::filesystem::file_type::regular)
        throw std::runtime_error(record_error("Cannot read", record, "not a regular file"));

    std::ifstream in(record, std::ios::binary);
    std::string text;
    if (in) {
        text.resize(max_record_size + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!in && !in.eof())
        throw std::runtime_error(record_error("Cannot read", record, "read error"));
    if (text.size() > max_record_size)
        throw std::runtime_error(record_error("Cannot read", record, "it is too large"));

    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_object()) {
        const auto publisher = document.find("publisher");
        if (publisher != document.end() && publisher->is_string()) {
            const auto name = trim_space(publisher->get_ref<const std::string&>());
            if (!name.empty())
                return Pins{std::string(name)};
        }
    }
    throw std::runtime_error(record_error("Cannot read", record, "it is damaged"));
}

void remove_pins(const std::filesystem::path& file) {
    const auto record = pins_path(file);
    std::error_code ec;
    std::filesystem::remove(record, ec);
    if (ec)
        throw std::runtime_error(record_error("Cannot delete", record, ec.message()));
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
