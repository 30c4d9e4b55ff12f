#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "jobs/job.h"
#include "transfer/fetcher.h"

namespace si {

// The five categories in the fixed order, each with its selection flag as it was when the
// download was asked for.
using CategorySelection = std::array<std::pair<std::string_view, bool>, 5>;

// Fetches every entry of the selected categories into the installers folder, each under its
// catalogue name completed with an extension.
class DownloadJob : public JobBody {
  public:
    DownloadJob(const Catalogue& catalogue, const CategorySelection& categories,
                std::filesystem::path installers_dir, FetchOptions options = {});
    ~DownloadJob() override;

    std::size_t total_files() const { return entries_.size(); }
    static JobWindowSettings window_settings(std::size_t total_files);

    std::string_view log_name() const override { return "download"; }
    std::string description() const override;
    std::size_t item_count() const override { return entries_.size(); }
    void prepare() override;
    std::string item_status(std::size_t index) const override;
    void process(std::size_t index, Progress& progress) override;
    std::string failure_status(std::size_t index, std::string_view reason) const override;
    std::string setup_failure_status(std::string_view reason) const override;
    std::string final_status() const override { return "Download complete!"; }
    std::string final_status_with_failures(std::size_t failed, std::size_t count) const override {
        return failure_count_text("Download finished", failed, count);
    }

  private:
    // What the body of `entry` must show before it is saved as `filename`.
    BodyCheck body_check(const Entry& entry, const std::string& filename) const;

    // Copies of the selected entries, so the job needs nothing else once it runs.
    std::vector<Entry> entries_;
    std::vector<std::string> categories_;   // the selected ones, in order
    std::vector<std::string> saved_names_;  // each entry's completed file name
    std::filesystem::path installers_dir_;
    std::optional<platform::Folder> folder_;  // the installers folder, opened by prepare()
    std::set<std::string> records_;  // the folder's hidden names of ours, records among them
    FetchOptions options_;
    std::unique_ptr<Fetcher> fetcher_;  // made on the job thread; one connection pool a job
};

}  // namespace si
