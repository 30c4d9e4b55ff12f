#include "jobs/download_job.h"

#include <system_error>

#include "jobs/integrity.h"
#include "jobs/names.h"
#include "jobs/path_rules.h"

namespace si {

DownloadJob::DownloadJob(const Catalogue& catalogue, const CategorySelection& categories,
                         std::filesystem::path installers_dir, FetchOptions options)
    : installers_dir_(std::move(installers_dir)), options_(std::move(options)) {
    for (const auto& [category, selected] : categories) {
        if (!selected)
            continue;
        for (const Entry& entry : catalogue.entries(category)) {
            entries_.push_back(entry);
            saved_names_.push_back(complete_name(entry.filename, entry.url));
        }
    }
}

DownloadJob::~DownloadJob() = default;

JobWindowSettings DownloadJob::window_settings(std::size_t total_files) {
    return {"Downloading Installers", false, "Preparing download...",
            static_cast<int>(total_files)};
}

void DownloadJob::prepare() {
    std::error_code ec;
    std::filesystem::create_directories(installers_dir_, ec);
    if (ec)
        throw std::system_error(ec);
    Fetcher::remove_stale_temporary_files(installers_dir_);
    fetcher_ = std::make_unique<Fetcher>(options_);
}

std::string DownloadJob::item_status(std::size_t index) const {
    return item_text("Downloading", entries_[index].filename, index + 1, entries_.size());
}

void DownloadJob::process(std::size_t index, const Progress& progress) {
    check_catalogue_name(entries_[index].filename);
    const std::string& filename = saved_names_[index];
    check_saved_name(filename);
    const auto output_path = installers_dir_ / utf8_path(filename);
    const Entry& entry = entries_[index];
    fetcher_->fetch(
        entry.url, output_path, [&progress] { return progress.cancelled(); },
        body_check(entry, filename, output_path));
}

BodyCheck DownloadJob::body_check(const Entry& entry, const std::string& filename,
                                  const std::filesystem::path& output_path) {
    BodyCheck check;
    check.sha256 = !entry.sha256.empty();
    check.accept = [&entry, &filename, output_path](const ReceivedBody& body) {
        check_body_kind(filename, body);
        if (!entry.sha256.empty())
            check_sha256(entry.sha256, body.sha256);
        // The record goes into place just before the file does; one left by an earlier
        // download of the name goes when this entry pins nothing.
        std::optional<Pins> pins;
        if (!entry.publisher.empty() && is_signed_kind(filename))
            pins = Pins{entry.publisher};
        record_pins(output_path, pins);
    };
    return check;
}

std::string DownloadJob::failure_status(std::size_t index, std::string_view reason) const {
    return failure_text("Error downloading", saved_names_[index], reason);
}

std::string DownloadJob::setup_failure_status(std::string_view reason) const {
    return failure_text("Error creating", "the installers folder", reason);
}

}  // namespace si
