// The command line's jobs: the same job bodies as the window's, their lines printed instead
// of shown.

#include <memory>
#include <system_error>

#include "catalogue/catalogue.h"
#include "cli/command_line.h"
#include "jobs/job_log.h"
#include "platform/base_dir.h"
#include "platform/proxy.h"
#include "transfer/path_rules.h"

namespace si {
namespace {

using platform::Stream;

// A job's progress as lines: statuses and notices on standard output, failures and warnings
// on standard error. Nothing is cancelled: the user stops the program itself.
class ConsoleProgress : public Progress {
  public:
    explicit ConsoleProgress(const CommandOptions& options) : print_(options.print) {}

    void set_status(const std::string& text) override { print_(Stream::out, text); }
    void show_failure(const std::string& text) override { print_(Stream::err, text); }
    void show_item(const std::string& status, int) override { print_(Stream::out, status); }
    void show_failures(const std::vector<std::string>& failures) override {
        for (const std::string& failure : failures)
            print_(Stream::err, failure);
    }
    void show_notice(const std::string& text) override { print_(Stream::out, text); }
    void show_warning(const std::string& text) override { print_(Stream::err, text); }
    void finish() override {}
    bool cancelled() const override { return false; }

  private:
    const std::function<void(Stream, std::string_view)>& print_;
};

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments)
        text.append(text.empty() ? "" : " ").append(argument);
    return text;
}

// Prints and logs a line of the program's own, outside any job.
class Messages {
  public:
    Messages(const CommandOptions& options, std::shared_ptr<JobLog> log)
        : print_(options.print), log_(std::move(log)) {}

    void say(Stream stream, const std::string& text) {
        print_(stream, text);
        note(text);
    }
    // To the log only.
    void note(const std::string& text) {
        if (const auto failure = log_->write("setup-installers", text))
            print_(Stream::err, "Error writing the log: " + *failure);
    }

  private:
    const std::function<void(Stream, std::string_view)>& print_;
    std::shared_ptr<JobLog> log_;
};

int status_of(const JobResult& result) {
    return result.succeeded() ? exit_status::done : exit_status::failed;
}

int download(const CommandLine& command, const CommandOptions& options,
             const std::filesystem::path& folder, const std::shared_ptr<JobLog>& log,
             Messages& messages) {
    const std::filesystem::path file =
        command.catalogue ? *command.catalogue : catalogue_path(options.base_dir);
    Catalogue catalogue;
    try {
        catalogue = Catalogue::load(file);
    } catch (const CatalogueError& e) {
        messages.say(Stream::err, std::string("setup-installers: ") + e.what());
        return exit_status::usage;
    }
    DownloadJob job(catalogue, *command.download, folder, options.fetch);
    if (job.total_files() == 0) {
        messages.say(Stream::out, "Nothing to download: the catalogue " + utf8_string(file) +
                                      " has no installers in these categories");
        return exit_status::done;
    }
    ConsoleProgress progress(options);
    progress.set_status(DownloadJob::window_settings(job.total_files()).first_status);
    return status_of(run_logged_job(job, progress, log));
}

int run(const CommandOptions& options, const std::filesystem::path& folder,
        const std::shared_ptr<JobLog>& log, Messages& messages, bool& restart) {
    std::shared_ptr<RunJob> job;
    try {
        auto files = list_installer_files(folder);
        if (files.empty()) {
            messages.say(Stream::out, "Nothing to run: " + utf8_string(folder) +
                                          " holds no .exe, .msi or .zip files");
            return exit_status::done;
        }
        job = std::make_shared<RunJob>(std::move(files), folder, std::make_shared<FileClaims>(),
                                       options.run);
    } catch (const std::system_error& e) {
        job = RunJob::listing_failed(utf8_string(folder) + ": " + e.code().message());
    }
    ConsoleProgress progress(options);
    progress.set_status(RunJob::window_settings(job->item_count()).first_status);
    const JobResult result = run_logged_job(*job, progress, log);
    restart = job->restart_needed();
    return status_of(result);
}

}  // namespace

CommandOptions CommandOptions::program() {
    CommandOptions options;
    options.base_dir = platform::executable_dir();
    options.fetch.proxy_for = platform::system_proxy_for;
    options.run.failure_pause = {};
    return options;
}

std::optional<int> run_without_window(const CommandLine& command) {
    const auto print_lines = [](const std::string& text) {
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            platform::print_line(Stream::out, std::string_view(text).substr(from, end - from));
            from = end + 1;
        }
    };
    if (command.help) {
        print_lines(help_text());
        return exit_status::done;
    }
    if (command.version) {
        print_lines(version_text());
        return exit_status::done;
    }
    if (!command.runs_jobs())
        return std::nullopt;
    return run_command_line(command, CommandOptions::program());
}

int report_usage_error(const UsageError& error, const CommandOptions& options) {
    const auto log = JobLog::beside(options.base_dir / "installers");
    Messages(options, log).say(Stream::err, std::string("setup-installers: ") + error.what());
    return exit_status::usage;
}

int run_command_line(const CommandLine& command, const CommandOptions& options) {
    const std::filesystem::path folder =
        command.folder ? *command.folder : options.base_dir / "installers";
    const std::shared_ptr<JobLog> log = JobLog::beside(folder);
    Messages messages(options, log);
    messages.note("Started with " + joined(command.arguments));

    int status = exit_status::done;
    if (command.download)
        status = download(command, options, folder, log, messages);
    bool restart = false;
    // A catalogue that cannot be read runs no job at all.
    if (command.run && status != exit_status::usage) {
        const int ran = run(options, folder, log, messages, restart);
        if (ran != exit_status::done)
            status = ran;
    }
    if (status == exit_status::done && restart)
        status = exit_status::restart;
    messages.note("Ended with exit status " + std::to_string(status));
    return status;
}

}  // namespace si
