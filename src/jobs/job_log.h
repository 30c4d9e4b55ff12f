#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.h"
#include "platform/files.h"

namespace si {

// The log every job appends to, from the window or the command line: one line per status,
// failure, notice and record, each with the time and the job's name. Each line goes to the
// file that has the name at the time, made when missing (on POSIX the file stays open while
// the name leads to it; on Windows it is opened for each line). Once a line would take it past
// `limit` bytes it becomes `<name>.old` (replacing the older one) and a new file is begun.
// Shared by the jobs of a program; safe to call from any thread.
class JobLog {
  public:
    static constexpr std::uint64_t default_limit = 1024 * 1024;
    static constexpr const char* default_name = "setup-installers.log";

    explicit JobLog(std::filesystem::path folder, std::string name = default_name,
                    std::uint64_t limit = default_limit);
    ~JobLog();

    // The log beside the installers folder `installers_dir`.
    static std::shared_ptr<JobLog> beside(const std::filesystem::path& installers_dir);

    // Appends "<time> [<job>] <text>" as one whole line, with what may be a secret taken out
    // of every address in it. A log that cannot be written is tried again at the next line.
    // Returns the reason for the first line that could not be written after lines were (or
    // before any): one warning for each time the log stops working.
    std::optional<std::string> write(std::string_view job, std::string_view text);

    std::filesystem::path path() const { return folder_path_ / name_; }

  private:
    void open();
    // Makes the log the older one and begins a new one.
    void roll();

    std::mutex mutex_;
    std::filesystem::path folder_path_;
    std::string name_;
    std::uint64_t limit_;
    std::optional<platform::Folder> folder_;
    std::optional<platform::AppendFile> file_;
    bool failing_ = false;  // the last line could not be written
};

// "2026-12-25T20:42:31.123Z": ISO 8601, in UTC, to the millisecond.
std::string log_timestamp(std::chrono::system_clock::time_point time);

// `text` with the user name and password ("user:pass@") and the query ("?token=...") taken
// out of every address ("scheme://...") in it; the rest is kept as it is.
std::string without_secrets(std::string_view text);

// Runs `body` as run_job() does, showing its progress on `shown` and writing every line of
// it to `log` (when there is one): first what the job does, then each status, failure,
// notice and record. When the log cannot be written, the job goes on, and `shown` is warned
// as the log says (see JobLog::write).
JobResult run_logged_job(JobBody& body, Progress& shown, const std::shared_ptr<JobLog>& log,
                         const std::function<void()>& end_action = {});

}  // namespace si
