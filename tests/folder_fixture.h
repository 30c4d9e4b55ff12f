#pragma once

// Small helpers of the tests that look at folders the file layer writes, on both systems.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/system.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

namespace si::test {

// Makes or replaces the file `path` with `content`.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << utf8_string(path);
}

// Every entry of `folder` by name: a regular file's content, else "<link>", "<folder>" or
// "<other>" (never read: a FIFO would wait for a writer).
using Contents = std::map<std::string, std::string>;
inline Contents folder_contents(const std::filesystem::path& folder) {
    Contents found;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = utf8_string(item.path().filename());
        const std::filesystem::file_status status = item.symlink_status();
        if (std::filesystem::is_symlink(status))
            found[name] = "<link>";
        else if (std::filesystem::is_directory(status))
            found[name] = "<folder>";
        else if (std::filesystem::is_regular_file(status))
            found[name] = read_file(item.path());
        else
            found[name] = "<other>";
    }
    return found;
}

// The folder of links the build made for the tests under Wine, which makes no links of its
// own (SI_LINK_FIXTURE); nullopt elsewhere, where the test makes its own.
inline std::optional<std::filesystem::path> link_fixture() {
    if constexpr (platform::windows) {
        if (const char* path = std::getenv("SI_LINK_FIXTURE"))
            return std::filesystem::path(path);
    }
    return std::nullopt;
}

}  // namespace si::test
