#include "jobs/run_job.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "platform/signature.h"
#include "transfer/archive.h"
#include "transfer/integrity.h"
#include "transfer/names.h"
#include "transfer/path_rules.h"

namespace si {

FileClaims::Claim::Claim(std::shared_ptr<FileClaims> owner, std::filesystem::path path)
    : owner_(std::move(owner)), path_(std::move(path)) {}

FileClaims::Claim::~Claim() {
    if (!owner_)
        return;  // moved from
    std::lock_guard lock(owner_->mutex_);
    owner_->held_.erase(path_);
}

std::optional<FileClaims::Claim> FileClaims::try_claim(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (!held_.insert(path).second)
        return std::nullopt;
    return Claim(shared_from_this(), path);
}

RunJobOptions::RunJobOptions()
    : verify([](const platform::FileHold& file) { return platform::verify_signature(file); }),
      start([](const platform::FileHold& file, const platform::StartOptions& options) {
          return platform::start_and_wait(file, options);
      }) {}

ExitOutcome exit_outcome(std::string_view name, platform::ExitCode code,
                         const std::vector<std::uint32_t>& success_codes) {
    using Kind = ExitOutcome::Kind;
    const auto is = [code](std::uint32_t expected) {
        return platform::is_exit_code(code, expected);
    };
    if (is(0))
        return {Kind::done, {}};
    if (is(3010) || is(1641))  // ERROR_SUCCESS_REBOOT_REQUIRED, ERROR_SUCCESS_REBOOT_INITIATED
        return {Kind::done_restart, {}};
    if (std::any_of(success_codes.begin(), success_codes.end(), is))
        return {Kind::done, {}};
    const bool package = kind_of(name) == FileKind::package;
    if (package && is(1602))  // ERROR_INSTALL_USEREXIT
        return {Kind::failed, "the installation was cancelled"};
    if (package && is(1618))  // ERROR_INSTALL_ALREADY_RUNNING
        return {Kind::failed,
                "another installation is in progress; run it again when that one has finished"};
    std::string reason = "the installer ended with exit code " + std::to_string(code);
    if (const std::string text = platform::exit_code_text(code); !text.empty())
        reason += " (" + text + ")";
    return {Kind::failed, reason};
}

std::vector<std::string> list_installer_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name;
        try {
            name = utf8_string(entry.path().filename());
        } catch (const std::system_error&) {
            // A Windows name with an unpaired surrogate has no UTF-8 form: it cannot be shown
            // or named again, and it must not stop the listing of every other file.
            continue;
        }
        if (kind_of(name))
            names.push_back(std::move(name));
    }
    return names;
}

RunJob::RunJob(std::vector<std::string> installer_files, std::filesystem::path installers_dir,
               std::shared_ptr<FileClaims> claims, RunJobOptions options)
    : installer_files_(std::move(installer_files)),
      installers_dir_(std::move(installers_dir)),
      claims_(std::move(claims)),
      options_(std::move(options)) {}

std::shared_ptr<RunJob> RunJob::listing_failed(std::string reason) {
    auto job = std::make_shared<RunJob>(std::vector<std::string>{}, std::filesystem::path{},
                                        std::make_shared<FileClaims>());
    job->listing_error_ = std::move(reason);
    return job;
}

void RunJob::prepare() {
    if (!listing_error_.empty())
        throw std::runtime_error(listing_error_);
}

JobWindowSettings RunJob::window_settings(std::size_t count) {
    return {"Running Installers", true, "Starting installers...", static_cast<int>(count)};
}

std::string RunJob::item_status(std::size_t index) const {
    return item_text("Processing", installer_files_[index], index + 1, installer_files_.size());
}

std::string RunJob::description() const {
    if (!listing_error_.empty())
        return "Run of the installers folder";
    const std::size_t count = installer_files_.size();
    return "Run of " + std::to_string(count) + (count == 1 ? " file" : " files") + " in " +
           utf8_string(installers_dir_);
}

void RunJob::process(std::size_t index, Progress& progress) {
    const std::string& name = installer_files_[index];
    const auto file_path = installers_dir_ / utf8_path(name);

    const auto claim = claims_->try_claim(file_path);
    if (!claim)
        throw std::runtime_error("another run is already processing this file");

    // The archive is read through its hold, and each installer checked and started through
    // it, so the file deleted afterwards is the one that was processed. A link in the folder
    // is never followed.
    platform::FileHold hold(file_path, platform::FileHold::Links::refuse);
    std::optional<Record> record = read_pins(installers_dir_, name, hold);
    if (kind_of(name) == FileKind::archive) {
        extract_zip(hold, installers_dir_);
    } else {
        const std::string signer = options_.verify(hold);
        platform::StartOptions start;
        std::vector<std::uint32_t> success_codes;
        if (record) {
            if (!record->pins().publisher.empty())
                check_publisher(record->pins().publisher, signer);
            start.arguments = record->pins().args;
            start.wait_for_tree = record->pins().wait_for_tree;
            success_codes = record->pins().success_codes;
        }
        // A failed installation keeps the installer, with its record, for the next run.
        const platform::ExitCode code = options_.start(hold, start);
        progress.record(name + (signer.empty() ? "" : " (signed by " + signer + ")") +
                        " ended with exit code " + std::to_string(code));
        const ExitOutcome outcome = exit_outcome(name, code, success_codes);
        if (outcome.kind == ExitOutcome::Kind::failed)
            throw std::runtime_error(outcome.reason);
        if (outcome.kind == ExitOutcome::Kind::done_restart)
            restart_for_.push_back(name);
    }
    // A download that finished meanwhile may have put a newer file under the name; that one
    // has not been processed, so it stays for the next run job, and so does its record.
    if (hold.release_and_delete() && record)
        record->release_and_delete();
}

std::string RunJob::end_notice() const {
    if (restart_for_.empty())
        return {};
    std::string notice = "Restart Windows to finish installing: ";
    for (std::size_t i = 0; i < restart_for_.size(); ++i)
        notice += (i == 0 ? "" : ", ") + restart_for_[i];
    return notice;
}

std::string RunJob::failure_status(std::size_t index, std::string_view reason) const {
    return failure_text("Error processing", installer_files_[index], reason);
}

std::string RunJob::setup_failure_status(std::string_view reason) const {
    return failure_text("Error listing", "the installers folder", reason);
}

}  // namespace si
