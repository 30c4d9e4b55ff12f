#include "catalogue/catalogue.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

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

std::string read_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        throw std::system_error(EISDIR, std::generic_category());
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::system_error(errno ? errno : EIO, std::generic_category());
    return std::move(text).str();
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
    } catch (const std::system_error& e) {
        throw CatalogueError("Cannot read the catalogue " + source + ": " + e.code().message());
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
    }
    auto fail = [&](const std::string& problem) {
        throw CatalogueError("The catalogue " + source + " is malformed: " + problem);
    };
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
        for (const auto& [filename, url] : member->items()) {
            if (!url.is_string()) {
                fail("the URL of \"" + std::string(category) + "\" / \"" + filename +
                     "\" is not a string");
            }
            entries.push_back({filename, url.get<std::string>()});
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
