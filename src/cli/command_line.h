#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/download_job.h"
#include "jobs/run_job.h"
#include "platform/console.h"
#include "platform/system.h"
#include "transfer/fetcher.h"

namespace si {

// What the program was asked to do on its command line.
struct CommandLine {
    std::vector<std::string> arguments;              // as given, for the log
    std::optional<CategorySelection> download;       // --download: the categories to fetch
    bool run = false;                                // --run
    std::optional<std::filesystem::path> catalogue;  // --catalogue FILE
    std::optional<std::filesystem::path> folder;     // --folder DIR
    bool help = false;
    bool version = false;

    // Whether it runs jobs and ends, rather than opening the window.
    bool runs_jobs() const { return download || run; }
};

// A command line that cannot be used; what() says why, in one line.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments (without the program's name). Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// The categories "--download" names: a comma-separated list of the five, in any case, or
// "all". Throws UsageError.
CategorySelection categories_named(std::string_view list);

std::string help_text();
std::string version_text();

// How the program ends, as deployment tools read it.
namespace exit_status {
inline constexpr int done = 0;
inline constexpr int failed = 1;  // some item, or a job, failed
inline constexpr int usage = 2;   // a bad command line or catalogue; no job ran
// Done, and Windows must restart to finish. A POSIX status keeps only its low byte.
inline constexpr int restart = platform::windows ? 3010 : 3010 & 0xff;
}  // namespace exit_status

// What the command line's jobs use; the program keeps the defaults, tests adjust them.
struct CommandOptions {
    // Where the program's own files are: the catalogue's and the installers folder's default.
    std::filesystem::path base_dir;
    FetchOptions fetch;
    RunJobOptions run;
    // Where each line goes: standard output for statuses, standard error for failures.
    std::function<void(platform::Stream, std::string_view)> print = platform::print_line;

    // The program's own: its folder, the system's proxy settings, no pause after a failure.
    static CommandOptions program();
};

// What a command line that asks for no window does: prints the help or the version, or runs
// its jobs (see run_command_line). Returns the exit status, or nothing when the window is to
// open.
std::optional<int> run_without_window(const CommandLine& command);

// Tells of a command line that cannot be used, on standard error and in the log beside the
// default installers folder. Returns the exit status.
int report_usage_error(const UsageError& error, const CommandOptions& options);

// Runs the jobs the command line asks for, downloads first, then the run; each status goes
// out as one line, failures to standard error, and every job's lines to the log beside the
// installers folder. Returns the exit status.
int run_command_line(const CommandLine& command, const CommandOptions& options);

}  // namespace si
