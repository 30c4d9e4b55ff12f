#include "jobs/download_job.h"

#include <algorithm>
#include <system_error>

#include "platform/system.h"
#include "platform/text.h"
#include "transfer/integrity.h"
#include "transfer/names.h"
#include "transfer/path_rules.h"

namespace si {

namespace {

// How a name is found again in the folder: Windows ignores case.
std::string name_key(std::string name) {
    return platform::windows ? ascii_lower(name) : name;
}

// What the run of the file `filename` that `entry` downloads must prove and how it goes; an
// archive is not run, so nothing is recorded for it.
std::optional<Pins> pins_of(const Entry& entry, const std::string& filename) {
    Pins pins{entry.publisher, entry.args, entry.success_codes, entry.wait_for_tree};
    if (pins == Pins{} || !is_signed_kind(filename))
        return std::nullopt;
    return pins;
}

}  // namespace

DownloadJob::DownloadJob(const Catalogue& catalogue, const CategorySelection& categories,
                         std::filesystem::path installers_dir, FetchOptions options)
    : installers_dir_(std::move(installers_dir)), options_(std::move(options)) {
    for (const auto& [category, selected] : categories) {
        if (!selected)
            continue;
        categories_.emplace_back(category);
        for (const Entry& entry : catalogue.entries(category)) {
            entries_.push_back(entry);
            saved_names_.push_back(complete_name(entry.filename, entry.url));
        }
    }
}

DownloadJob::~DownloadJob() = default;

std::string DownloadJob::description() const {
    std::string text = "Download of ";
    for (std::size_t i = 0; i < categories_.size(); ++i)
        text.append(i == 0 ? "" : ", ").append(categories_[i]);
    text += ": " + std::to_string(entries_.size()) + (entries_.size() == 1 ? " file" : " files");
    return text + " into " + utf8_string(installers_dir_);
}

JobWindowSettings DownloadJob::window_settings(std::size_t total_files) {
    return {"Downloading Installers", false, "Preparing download...",
            static_cast<int>(total_files)};
}

void DownloadJob::prepare() {
    std::error_code ec;
    std::filesystem::create_directories(installers_dir_, ec);
    if (ec)
        throw std::system_error(ec);
    folder_.emplace(installers_dir_);
    platform::remove_stale_temporaries(installers_dir_);
    // Records come only from downloads, one job at a time, so one listing tells which names
    // have one; looking each name up instead costs a search of the folder for every entry.
    for (std::string& name : folder_->names()) {
        if (is_reserved_name(name))
            records_.insert(name_key(std::move(name)));
    }
    fetcher_ = std::make_unique<Fetcher>(options_);
}

std::string DownloadJob::item_status(std::size_t index) const {
    return item_text("Downloading", entries_[index].filename, index + 1, entries_.size());
}

void DownloadJob::process(std::size_t index, Progress& progress) {
    check_catalogue_name(entries_[index].filename);
    const std::string& filename = saved_names_[index];
    check_saved_name(filename);
    const Entry& entry = entries_[index];
    progress.record(filename + " from " + entry.url);
    fetcher_->fetch(
        entry.url, *folder_, filename, [&progress] { return progress.cancelled(); },
        body_check(entry, filename));
    // A record of an earlier download of the name goes once a file that pins nothing has
    // replaced that one; until then it belongs to no file, and the run job refuses the name.
    std::vector<std::string> records = record_names(filename);
    for (std::string& record : records)
        record = name_key(std::move(record));
    if (pins_of(entry, filename)) {
        records_.insert(records.front());
    } else if (std::any_of(records.begin(), records.end(),
                           [this](const std::string& r) { return records_.count(r) != 0; })) {
        remove_pins(*folder_, filename);
        for (const std::string& record : records)
            records_.erase(record);
    }
}

BodyCheck DownloadJob::body_check(const Entry& entry, const std::string& filename) const {
    BodyCheck check;
    // A record is bound to the body by its hash.
    check.sha256 = !entry.sha256.empty() || pins_of(entry, filename);
    check.accept = [this, &entry, &filename](const ReceivedBody& body) {
        check_body_kind(filename, body);
        if (!entry.sha256.empty())
            check_sha256(entry.sha256, body.sha256);
        // The record, bound to this body, goes into place just before the file does.
        if (const std::optional<Pins> pins = pins_of(entry, filename))
            record_pins(*folder_, filename, {body.size, body.sha256}, *pins);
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
