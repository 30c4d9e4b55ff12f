#include "jobs/job_log.h"

#include <cctype>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/system.h"
#include "transfer/path_rules.h"

namespace si {
namespace {

constexpr const char* line_end = platform::windows ? "\r\n" : "\n";

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where an address ends in running text: at a space, a quote or a bracket around it.
bool ends_address(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '(' || c == ')';
}

// One line of text: line breaks and other control characters become spaces.
std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return line;
}

// Shows a job's progress on another Progress and writes each line to the log.
class LoggedProgress : public Progress {
  public:
    LoggedProgress(Progress& shown, std::shared_ptr<JobLog> log, std::string job)
        : shown_(shown), log_(std::move(log)), job_(std::move(job)) {}

    void set_status(const std::string& text) override {
        log(text);
        shown_.set_status(text);
    }
    void show_failure(const std::string& text) override {
        log(text);
        shown_.show_failure(text);
    }
    void show_item(const std::string& status, int value) override {
        // The line is written while the window takes the change.
        std::optional<std::string> failure;
        shown_.show_item_while(status, value, [&] { failure = write(status); });
        warn(failure);
    }
    void show_failures(const std::vector<std::string>& failures) override {
        // Each was logged when it happened.
        shown_.show_failures(failures);
    }
    void show_notice(const std::string& text) override {
        log(text);
        shown_.show_notice(text);
    }
    void show_warning(const std::string& text) override {
        log(text);
        shown_.show_warning(text);
    }
    void record(const std::string& line) override {
        log(line);
        shown_.record(line);
    }
    void finish() override { shown_.finish(); }
    bool cancelled() const override { return shown_.cancelled(); }

    void log(std::string_view text) { warn(write(text)); }

  private:
    // What went wrong writing the line, the first time it does.
    std::optional<std::string> write(std::string_view text) {
        return log_ ? log_->write(job_, text) : std::nullopt;
    }
    void warn(const std::optional<std::string>& failure) {
        if (failure)
            shown_.show_warning("Error writing the log: " + *failure);
    }

    Progress& shown_;
    std::shared_ptr<JobLog> log_;
    std::string job_;
};

}  // namespace

std::string log_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date(day);
    const hh_mm_ss clock(milliseconds - day);
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string without_secrets(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t mark; (mark = text.find("://", at)) != std::string_view::npos;) {
        std::size_t scheme = mark;
        while (scheme > at && is_scheme_char(text[scheme - 1]))
            --scheme;
        const std::size_t host = mark + 3;
        if (scheme == mark) {  // "://" with no scheme before it is not an address
            out.append(text.substr(at, host - at));
            at = host;
            continue;
        }
        std::size_t end = host;
        while (end < text.size() && !ends_address(text[end]))
            ++end;
        const std::string_view address = text.substr(host, end - host);
        const std::size_t authority_end = std::min(address.find_first_of("/?#"), address.size());
        const std::size_t at_sign = address.substr(0, authority_end).rfind('@');
        const std::size_t kept_from = at_sign == std::string_view::npos ? 0 : at_sign + 1;
        std::string_view rest = address.substr(kept_from);
        std::string_view fragment;
        if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
            fragment = rest.substr(hash);
            rest = rest.substr(0, hash);
        }
        out.append(text.substr(at, host - at));
        if (const std::size_t query = rest.find('?'); query != std::string_view::npos)
            out.append(rest.substr(0, query)).append("?\u2026");
        else
            out.append(rest);
        out.append(fragment);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

JobLog::JobLog(std::filesystem::path folder, std::string name, std::uint64_t limit)
    : folder_path_(std::move(folder)), name_(std::move(name)), limit_(limit) {}

JobLog::~JobLog() = default;

std::shared_ptr<JobLog> JobLog::beside(const std::filesystem::path& installers_dir) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(installers_dir, ec);
    if (ec)
        dir = installers_dir;
    // "D:\Setup\installers\", as a shell completes it, names the same folder.
    if (!dir.has_filename())
        dir = dir.parent_path();
    return std::make_shared<JobLog>(dir.parent_path());
}

void JobLog::open() {
    if (!folder_)
        folder_.emplace(folder_path_);
    try {
        file_.emplace(*folder_, name_);
    } catch (const platform::WrongKind& e) {
        throw std::runtime_error(utf8_string(path()) + " " + e.what());
    }
}

void JobLog::roll() {
    try {
        file_->rename(name_ + ".old");
    } catch (const std::system_error&) {
        // Someone reading the log may keep Windows from renaming it; it grows past the limit
        // until the next line tries again, rather than losing lines.
        return;
    }
    file_.reset();
    open();
}

std::optional<std::string> JobLog::write(std::string_view job, std::string_view text) {
    const std::string line = log_timestamp(std::chrono::system_clock::now()) + " [" +
                             std::string(job) + "] " + one_line(without_secrets(text)) + line_end;
    const std::lock_guard lock(mutex_);
    try {
        // A log removed, rolled or replaced since the last line would take every later line
        // with it, unseen: the name is opened again unless it still leads to the file held.
        if (!file_ || !file_->still_named())
            open();
        const std::uint64_t size = file_->size();
        if (size > 0 && size + line.size() > limit_)
            roll();
        file_->append(line);
        // Windows lets no other program write a file open here, and another job's window or
        // another run of the program may have lines for this log too.
        if (platform::windows)
            file_.reset();
        failing_ = false;
        return std::nullopt;
    } catch (const std::exception& e) {
        // Opened afresh next time: the folder may have become writable, the name free.
        file_.reset();
        folder_.reset();
        if (std::exchange(failing_, true))
            return std::nullopt;
        return e.what();
    }
}

JobResult run_logged_job(JobBody& body, Progress& shown, const std::shared_ptr<JobLog>& log,
                         const std::function<void()>& end_action) {
    LoggedProgress progress(shown, log, std::string(body.log_name()));
    if (const std::string description = body.description(); !description.empty())
        progress.log(description);
    return run_job(body, progress, end_action);
}

}  // namespace si
