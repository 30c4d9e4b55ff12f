#include "download_set.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_common.h"
#include "platform/sha256.h"

namespace si::bench {

namespace fs = std::filesystem;

FileSet FileSet::make(const fs::path& folder, const std::string& prefix, std::size_t count,
                      std::uint64_t size) {
    FileSet set;
    set.folder = folder;
    set.size = size;
    fs::create_directories(folder);
    std::string content;
    for (std::size_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%04zu.exe", prefix.c_str(), i);
        content.clear();
        fill_random(content, size, i + 1);
        // A download must begin as a program does to be saved as one.
        content.replace(0, std::min<std::size_t>(2, content.size()), "MZ",
                        std::min<std::size_t>(2, content.size()));
        write_file(folder / name, content);
        set.names.push_back(name);
    }
    return set;
}

std::string FileSet::catalogue_json(const std::string& base_url, bool pin_sha256) const {
    nlohmann::ordered_json main = nlohmann::ordered_json::object();
    for (const auto& name : names) {
        if (!pin_sha256) {
            main[name] = base_url + name;
            continue;
        }
        std::ifstream in(folder / name, std::ios::binary);
        platform::Sha256 hash;
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0)
            hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        main[name] = {{"url", base_url + name}, {"sha256", hash.hex_digest()}};
    }
    nlohmann::ordered_json root;
    root["Main"] = main;
    return root.dump(1);
}

void FileSet::check_copy(const fs::path& copy, bool compare_content, std::size_t others,
                         std::uint64_t other_bytes) const {
    const FolderSize found = folder_size(copy);
    const std::size_t files = names.size() + others;
    const std::uint64_t bytes = size * names.size() + other_bytes;
    if (found.files != files || found.bytes != bytes) {
        throw BenchError(copy.string() + " holds " + std::to_string(found.files) + " files of " +
                         std::to_string(found.bytes) + " bytes, expected " + std::to_string(files) +
                         " of " + std::to_string(bytes));
    }
    for (const auto& name : names) {
        std::error_code ec;
        if (fs::file_size(copy / name, ec) != size || ec)
            throw BenchError((copy / name).string() + " is missing or of the wrong size");
        if (compare_content && !same_content(folder / name, copy / name))
            throw BenchError((copy / name).string() + " differs from what was served");
    }
}

std::shared_ptr<DownloadJob> main_category_job(const Catalogue& catalogue, const fs::path& folder) {
    CategorySelection selection{};
    for (std::size_t i = 0; i < category_names.size(); ++i)
        selection[i] = {category_names[i], category_names[i] == "Main"};
    return std::make_shared<DownloadJob>(catalogue, selection, folder);
}

}  // namespace si::bench
