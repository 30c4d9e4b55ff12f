#pragma once

// What the archive tests share: a folder to unpack into, deep enough to show any escape, and
// listings of what ended up where.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "temp_dir.h"
#include "transfer/archive.h"
#include "transfer/path_rules.h"
#include "zip_builder.h"

namespace si::test {

namespace fs = std::filesystem;

// Stands for a folder in a listing.
inline const std::string folder_entry = "<folder>";

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file's content as a listing shows it: short content as it is, long content by its size
// and checksum, so that a failing comparison stays readable.
inline std::string describe(const std::string& content) {
    if (content.size() <= 64)
        return content;
    return "<" + std::to_string(content.size()) + " bytes, CRC " +
           std::to_string(ZipBuilder::crc32(content)) + ">";
}

// Everything under `root`: relative path -> described content, folder_entry for a folder, "->
// target" for a symbolic link (never followed).
inline std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> result;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::u8string relative = entry.path().lexically_relative(root).generic_u8string();
        const std::string name(relative.begin(), relative.end());
        if (entry.is_symlink())
            result[name] = "-> " + utf8_string(fs::read_symlink(entry.path()));
        else if (entry.is_directory())
            result[name] = folder_entry;
        else
            result[name] = describe(read_file(entry.path()));
    }
    return result;
}

// Data that compresses somewhat but not to nothing, and spans several read blocks.
inline std::string payload(std::size_t size) {
    std::string text;
    text.reserve(size);
    std::mt19937 random(7);
    while (text.size() < size)
        text += "line " + std::to_string(random() % 1000) + " of the payload\n";
    text.resize(size);
    return text;
}

// Every fixture extracts into <root>/a/b/out, deep enough that a name climbing out with up
// to three ".." parts would show up in the listing of <root>.
struct Layout {
    TempDir temp;
    fs::path root = temp.path();
    fs::path archive = root / "in.zip";
    fs::path out = root / "a" / "b" / "out";
    Layout() { fs::create_directories(out); }

    // The listing of <root> without the archive and the folders leading to out, with paths
    // relative to out; anything outside out keeps a "../" path and shows up too.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> result;
        for (const auto& [name, content] : listing(root)) {
            if (name == "in.zip" || name == "a" || name == "a/b" || name == "a/b/out")
                continue;
            const std::string prefix = "a/b/out/";
            if (name.compare(0, prefix.size(), prefix) == 0)
                result[name.substr(prefix.size())] = content;
            else
                result["../../../" + name] = content;
        }
        return result;
    }
};

// Returns "" on success, else the ArchiveError's message; any other exception fails the test.
inline std::string extract(const Layout& layout, PathRules rules = PathRules::posix) {
    try {
        extract_zip(layout.archive, layout.out, rules);
        return "";
    } catch (const ArchiveError& e) {
        const std::string what = e.what();
        EXPECT_NE(what, "");
        // The reader's own texts may end in a line break; none may reach the status line.
        EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << what;
        EXPECT_FALSE(!what.empty() && std::isspace(static_cast<unsigned char>(what.back())))
            << what;
        return what;
    }
}

inline ZipMember with(ZipMember member, const std::function<void(ZipMember&)>& change) {
    change(member);
    return member;
}

}  // namespace si::test
