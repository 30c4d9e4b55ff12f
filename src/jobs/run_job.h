#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.h"
#include "platform/file_hold.h"
#include "platform/process.h"

namespace si {

// The files run jobs are working on. Two run jobs may be started over the same folder; a
// file claimed by one is left alone by the other.
class FileClaims : public std::enable_shared_from_this<FileClaims> {
  public:
    class Claim {
      public:
        Claim(std::shared_ptr<FileClaims> owner, std::filesystem::path path);
        ~Claim();
        Claim(Claim&& other) noexcept = default;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;

      private:
        std::shared_ptr<FileClaims> owner_;
        std::filesystem::path path_;
    };

    // nullopt while another job holds the file.
    std::optional<Claim> try_claim(const std::filesystem::path& path);

  private:
    std::mutex mutex_;
    std::set<std::filesystem::path> held_;
};

struct RunJobOptions {
    // Throws when the installer has no valid code signature; returns the signer's common name.
    std::function<std::string(const platform::FileHold&)> verify;
    // Starts the installer and waits until it has exited; returns its exit code.
    std::function<platform::ExitCode(const platform::FileHold&, const platform::StartOptions&)>
        start;
    std::chrono::milliseconds failure_pause = std::chrono::seconds(2);

    // The platform's signature check and process start.
    RunJobOptions();
};

// What an installer's exit code says of the installation.
struct ExitOutcome {
    enum class Kind { done, done_restart, failed };
    Kind kind;
    std::string reason;  // why it failed
};

// The outcome of the installer `name` that ended with `code`: 0 is done; 3010 and 1641 are
// done, with Windows to restart to finish; a code in `success_codes` is done; for a package
// (".msi"), 1602 is a cancelled installation and 1618 one that could not start beside another;
// any other code is a failure. Codes compare as platform::is_exit_code compares them.
ExitOutcome exit_outcome(std::string_view name, platform::ExitCode code,
                         const std::vector<std::uint32_t>& success_codes);

// The names of the entries at the top of `folder` that end with ".exe", ".msi" or ".zip"
// (case-sensitive), in the order the file system lists them; a name with no UTF-8 form (a
// Windows name with an unpaired surrogate) is skipped. Throws std::system_error when the
// folder cannot be listed.
std::vector<std::string> list_installer_files(const std::filesystem::path& folder);

// Verifies, runs and waits for each installer; unpacks each archive into the folder; deletes
// each file it has processed. An installer whose download recorded the publisher it expects
// (see transfer/integrity.h) runs only when that publisher signed it.
class RunJob : public JobBody {
  public:
    RunJob(std::vector<std::string> installer_files, std::filesystem::path installers_dir,
           std::shared_ptr<FileClaims> claims, RunJobOptions options = {});

    // A job that only reports that the folder could not be listed.
    static std::shared_ptr<RunJob> listing_failed(std::string reason);

    static JobWindowSettings window_settings(std::size_t count);

    std::string_view log_name() const override { return "run"; }
    std::string description() const override;
    std::size_t item_count() const override { return installer_files_.size(); }
    void prepare() override;
    std::string item_status(std::size_t index) const override;
    void process(std::size_t index, Progress& progress) override;
    std::string failure_status(std::size_t index, std::string_view reason) const override;
    std::string setup_failure_status(std::string_view reason) const override;
    std::string final_status() const override { return "All installations complete!"; }
    std::string final_status_with_failures(std::size_t failed, std::size_t count) const override {
        return failure_count_text("Installation finished", failed, count);
    }
    std::chrono::milliseconds failure_pause() const override { return options_.failure_pause; }
    // "Restart Windows to finish installing: A, B" when some installer asked for it.
    std::string end_notice() const override;
    // Whether some installer asked for Windows to restart.
    bool restart_needed() const { return !restart_for_.empty(); }

  private:
    std::vector<std::string> installer_files_;
    std::filesystem::path installers_dir_;
    std::shared_ptr<FileClaims> claims_;
    RunJobOptions options_;
    std::string listing_error_;
    std::vector<std::string> restart_for_;  // installers that asked for a restart
};

}  // namespace si
