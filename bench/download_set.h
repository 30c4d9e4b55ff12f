#pragma once

// A set of generated files served by a FileServer, the catalogue that lists them, and a
// check that a download delivered every one of them intact.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "jobs/download_job.h"
#include "jobs/progress.h"

namespace si::bench {

struct FileSet {
    std::filesystem::path folder;  // where the server finds them
    std::vector<std::string> names;
    std::uint64_t size = 0;  // of each file

    // Writes `count` files of `size` random bytes named "<prefix>NNNN.exe" into `folder`.
    static FileSet make(const std::filesystem::path& folder, const std::string& prefix,
                        std::size_t count, std::uint64_t size);

    // The catalogue text: every file in the "Main" category, fetched from `base_url` + name.
    std::string catalogue_json(const std::string& base_url) const;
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

// A progress window that only keeps the statuses it is given, so a failed item shows.
class QuietProgress : public Progress {
  public:
    void set_status(const std::string& text) override;
    void show_item(const std::string&, int value) override { last_value_ = value; }
    void show_failures(const std::vector<std::string>&) override {}
    void finish() override { finished_ = true; }
    bool cancelled() const override { return false; }

    // Throws BenchError unless the job ended normally with every item shown and no failure.
    void check(int items) const;

  private:
    std::vector<std::string> statuses_;
    int last_value_ = 0;
    bool finished_ = false;
};

// Runs the download job over `catalogue` into `folder` on this thread, as a job thread would,
// and checks that it reported no failure.
void run_download(const Catalogue& catalogue, const std::filesystem::path& folder, int items);

}  // namespace si::bench
