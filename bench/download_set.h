#pragma once

// A set of generated files served by a FileServer, the catalogue that lists them, and a
// check that a download delivered every one of them intact.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "jobs/download_job.h"

namespace si::bench {

struct FileSet {
    std::filesystem::path folder;  // where the server finds them
    std::vector<std::string> names;
    std::uint64_t size = 0;  // of each file

    // Writes `count` files of `size` random bytes named "<prefix>NNNN.exe" into `folder`.
    static FileSet make(const std::filesystem::path& folder, const std::string& prefix,
                        std::size_t count, std::uint64_t size);

    // The catalogue text: every file in the "Main" category, fetched from `base_url` + name;
    // with `pin_sha256`, each entry pins its file's SHA-256.
    std::string catalogue_json(const std::string& base_url, bool pin_sha256 = false) const;
    // Throws BenchError unless `folder` holds these files, of the right sizes and, with
    // `compare_content`, with the same bytes, and nothing else but `others` further files of
    // `other_bytes` in all. (Comparing reads both copies, which churns the page cache between
    // timed rounds, so the timed rounds compare sizes only.)
    void check_copy(const std::filesystem::path& folder, bool compare_content,
                    std::size_t others = 0, std::uint64_t other_bytes = 0) const;
};

// A job of the "Main" category only, downloading into `folder`.
std::shared_ptr<DownloadJob> main_category_job(const Catalogue& catalogue,
                                               const std::filesystem::path& folder);

}  // namespace si::bench
