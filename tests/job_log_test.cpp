// The log every job appends to (jobs/job_log.h): its lines, what is kept out of them, its
// rolling to ".old", a log that cannot be written, and a job that writes to it.

#include "jobs/job_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "list_body.h"
#include "platform/system.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#endif

namespace si {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::ListBody;
using test::RecordingProgress;
using Events = std::vector<std::string>;

const std::string line_end = platform::windows ? "\r\n" : "\n";

struct Line {
    std::string time;
    std::string job;
    std::string text;
};

// The lines of a log, each split into its parts; a piece that is not a whole line of the
// log's form fails the test.
std::vector<Line> read_lines(const fs::path& file) {
    static const std::regex form(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) \[([^\]]*)\] (.*)$)");
    const std::string content = test::read_file(file);
    std::vector<Line> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = content.find(line_end, at)) != std::string::npos;
         at = end + line_end.size()) {
        const std::string piece = content.substr(at, end - at);
        std::smatch parts;
        if (piece.find_first_of("\r\n") != std::string::npos ||
            !std::regex_match(piece, parts, form)) {
            ADD_FAILURE() << "not a line of the log: \"" << piece << '"';
            continue;
        }
        lines.push_back({parts[1], parts[2], parts[3]});
    }
    EXPECT_EQ(at, content.size()) << "unended last line: \"" << content.substr(at) << '"';
    return lines;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> found;
    for (const Line& line : lines)
        found.push_back(line.text);
    return found;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << utf8_string(path);
}

// --- log_timestamp ------------------------------------------------------------------------

TEST(LogTimestamp, IsUtcToTheMillisecond) {
    struct Case {
        sys_time<nanoseconds> time;
        const char* expected;
    };
    const Case cases[] = {
        {sys_days{1970y / January / 1}, "1970-01-01T00:00:00.000Z"},
        {sys_days{2024y / February / 29} + 12h + 34min + 56s + 789ms, "2024-02-29T12:34:56.789Z"},
        {sys_days{2000y / February / 29} + 1ms, "2000-02-29T00:00:00.001Z"},
        {sys_days{2100y / March / 1} - 1ms, "2100-02-28T23:59:59.999Z"},
        {sys_days{2000y / January / 1} - 1ms, "1999-12-31T23:59:59.999Z"},
        // Cut to the millisecond, never rounded up into the next second or year.
        {sys_days{2027y / January / 1} - 1ns, "2026-12-31T23:59:59.999Z"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08.000Z"},
        {sys_days{2106y / February / 7} + 6h + 28min + 16s + 5ms, "2106-02-07T06:28:16.005Z"},
        // A clock set before the epoch still gives a date, not negative fields.
        {sys_days{1970y / January / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(log_timestamp(time_point_cast<system_clock::duration>(c.time)), c.expected);
    }
}

// --- without_secrets ----------------------------------------------------------------------

TEST(WithoutSecrets, TakesOutUserPasswordAndQueryOfEveryAddress) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"https://user:secret@example.com/a.exe", "https://example.com/a.exe"},
        {"http://user@example.com:8080/a.exe", "http://example.com:8080/a.exe"},
        {"ftp://anonymous:me@ftp.example.org/pub/b.zip", "ftp://ftp.example.org/pub/b.zip"},
        {"socks5://proxyuser:proxypass@10.0.0.1:1080", "socks5://10.0.0.1:1080"},
        {"HTTPS://User:Pass@Example.COM/", "HTTPS://Example.COM/"},
        // A password with "@" in it goes whole, not only up to its first "@".
        {"https://user:p@ss@w0rd@example.com/a", "https://example.com/a"},
        {"https://user:p@ss@example.com", "https://example.com"},
        // The query goes, the fragment stays.
        {"https://example.com/a.exe?token=abc&sig=def", "https://example.com/a.exe?\u2026"},
        {"https://example.com/a.exe?token=abc#part2", "https://example.com/a.exe?\u2026#part2"},
        {"https://example.com/a.exe#part2", "https://example.com/a.exe#part2"},
        {"https://example.com?key=1", "https://example.com?\u2026"},
        {"https://u:p@example.com/a?x=1#f", "https://example.com/a?\u2026#f"},
        // An "@" after the host is no user's.
        {"https://u:p@example.com/a?mail=x@y.org", "https://example.com/a?\u2026"},
        // Several addresses in one line, each on its own.
        {"Downloading https://a:b@one.example/x?t=1 via socks5://c:d@proxy:1080 failed",
         "Downloading https://one.example/x?\u2026 via socks5://proxy:1080 failed"},
        // Inside a sentence: the address ends at the bracket or quote around it.
        {"Error with a.exe (https://u:p@example.com/a.exe?t=1): timed out",
         "Error with a.exe (https://example.com/a.exe?\u2026): timed out"},
        {"Cannot fetch \"https://u:p@example.com/a.exe?t=1\" now",
         "Cannot fetch \"https://example.com/a.exe?\u2026\" now"},
        {"Cannot fetch 'ftp://u:p@example.com/b?t=1', giving up",
         "Cannot fetch 'ftp://example.com/b?\u2026', giving up"},
        {"<https://u:p@example.com/?q>", "<https://example.com/?\u2026>"},
        {"from https://u:p@example.com/a.exe\tto C:\\Setup",
         "from https://example.com/a.exe\tto C:\\Setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(without_secrets(c.text), c.expected);
    }
}

TEST(WithoutSecrets, LeavesTextWithoutSecretsAsItIs) {
    const char* const cases[] = {
        "",
        "All done!",
        "Downloaded 3 files into C:\\Setup\\installers",
        "Sent to admin@example.com as asked",
        "Running /home/me/@work/setup.exe",
        "https://example.com/@user/a.exe",
        "https://example.com/a.exe",
        "https://[::1]:8443/a.exe",
        ":// is not an address",
        "see ://user:pass@host/a?b",
        "C:\\Setup\\installers\\a.exe: exit code 3010",
        "Gr\xc3\xbc\xc3\x9f"
        "e aus M\xc3\xbcnchen: https://example.com/\xc3\xa4.exe",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(without_secrets(text), text);
    }
}

// --- JobLog ---------------------------------------------------------------------------------

// The log lies beside the installers folder however the folder is written.
TEST(JobLog, LiesBesideTheInstallersFolder) {
    test::TempDir dir;
    const fs::path expected = dir.path() / "setup-installers.log";
    for (const fs::path& folder : {dir.path() / "installers", dir.path() / "installers" / ""})
        EXPECT_EQ(JobLog::beside(folder)->path(), expected) << utf8_string(folder);
}

TEST(JobLog, WritesEachTextAsOneStampedLine) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"All done!", "All done!"},
        {"", ""},
        {"two\nlines", "two lines"},
        {"a\r\nb\rc", "a  b c"},
        {"tab\there, bell\x07, escape\x1b[1m, delete\x7f", "tab here, bell , escape [1m, delete "},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5\xe6\x9c\xac",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5\xe6\x9c\xac"},
        {"Error with a.exe (https://u:p@example.com/a.exe?t=1):\nrefused",
         "Error with a.exe (https://example.com/a.exe?\u2026): refused"},
        // A control character inside the password does not cut the address short.
        {"https://u:p\x01q@example.com/a", "https://example.com/a"},
    };
    test::TempDir dir;
    JobLog log(dir.path());
    EXPECT_EQ(log.path(), dir.path() / "setup-installers.log");
    const std::string before = log_timestamp(system_clock::now());
    for (const Case& c : cases)
        EXPECT_EQ(log.write("download", c.text), std::nullopt);
    EXPECT_EQ(log.write("run", "second job"), std::nullopt);
    const std::string after = log_timestamp(system_clock::now());

    const std::vector<Line> lines = read_lines(log.path());
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(lines[i].job, "download");
        EXPECT_EQ(lines[i].text, cases[i].expected);
    }
    EXPECT_EQ(lines.back().job, "run");
    EXPECT_EQ(lines.back().text, "second job");
    // Stamped with the time of writing, in UTC, in the order written.
    for (const Line& line : lines) {
        EXPECT_GE(line.time, before);
        EXPECT_LE(line.time, after);
    }
}

// A log of an earlier run is added to, not replaced.
TEST(JobLog, AddsToTheLogOfAnEarlierRun) {
    test::TempDir dir;
    const std::string earlier = "2020-01-01T00:00:00.000Z [run] earlier" + line_end;
    write_file(dir.path() / "setup-installers.log", earlier);
    JobLog log(dir.path());
    EXPECT_EQ(log.write("run", "later"), std::nullopt);
    EXPECT_EQ(texts(read_lines(log.path())), (std::vector<std::string>{"earlier", "later"}));
}

// Whatever became of the log between two lines, the next line goes to the file that has the
// log's name by then, and nothing more to the file it was.
TEST(JobLog, EachLineGoesToTheFileThatHasTheNameThen) {
    struct Change {
        const char* what;
        std::function<void(const fs::path& log)> make;
        std::vector<std::string> log_holds;
        std::vector<std::string> old_holds;  // what jobs.log.old holds afterwards
    };
    const Change changes[] = {
        {"removed", [](const fs::path& log) { fs::remove(log); }, {"next"}, {}},
        {"renamed away, as another program rolls it",
         [](const fs::path& log) { fs::rename(log, fs::path(log) += ".old"); },
         {"next"},
         {"first"}},
        {"replaced by another file",
         [](const fs::path& log) {
             const fs::path other = log.parent_path() / "other";
             write_file(other, "2020-01-01T00:00:00.000Z [run] other" + line_end);
             fs::rename(other, log);
         },
         {"other", "next"},
         {}},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        test::TempDir dir;
        JobLog log(dir.path(), "jobs.log");
        const fs::path old = dir.path() / "jobs.log.old";
        ASSERT_EQ(log.write("job", "first"), std::nullopt);
        change.make(log.path());
        ASSERT_EQ(log.write("job", "next"), std::nullopt);
        EXPECT_EQ(texts(read_lines(log.path())), change.log_holds);
        EXPECT_EQ(texts(read_lines(old)), change.old_holds);
    }
}

TEST(JobLog, LinesWrittenFromSeveralThreadsAtOnceStayWholeAndAllThere) {
    constexpr int thread_count = 4;
    constexpr int line_count = 300;
    test::TempDir dir;
    JobLog log(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < line_count; ++i)
                log.write("job" + std::to_string(t), "line " + std::to_string(i) + " of thread " +
                                                         std::to_string(t) + std::string(40, '.'));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Each thread's lines are all there, in the order it wrote them.
    std::map<std::string, std::vector<std::string>> by_job;
    for (const Line& line : read_lines(log.path()))
        by_job[line.job].push_back(line.text);
    ASSERT_EQ(by_job.size(), std::size_t(thread_count));
    for (int t = 0; t < thread_count; ++t) {
        std::vector<std::string> expected;
        for (int i = 0; i < line_count; ++i)
            expected.push_back("line " + std::to_string(i) + " of thread " + std::to_string(t) +
                               std::string(40, '.'));
        EXPECT_EQ(by_job["job" + std::to_string(t)], expected) << "thread " << t;
    }
}

TEST(JobLog, PastTheLimitTheLogBecomesOldAndANewOneBegins) {
    test::TempDir dir;
    // Each line is 24 + 7 + 9 bytes and a line end; four fit exactly, as reaching the limit
    // is not going past it.
    const std::uint64_t line_size = 40 + line_end.size();
    const std::uint64_t limit = 4 * line_size;
    JobLog log(dir.path(), "jobs.log", limit);
    const fs::path current = dir.path() / "jobs.log";
    const fs::path old = dir.path() / "jobs.log.old";
    std::vector<std::string> written;
    int rolls = 0;
    std::string first_old;
    for (int i = 0; i < 30; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %04d", i);
        const bool had_old = fs::exists(old);
        const std::string old_before = test::read_file(old);
        ASSERT_EQ(log.write("job", text), std::nullopt);
        written.push_back(text);
        if (test::read_file(old) != old_before) {
            ++rolls;
            if (rolls == 1)
                first_old = test::read_file(old);
            EXPECT_EQ(had_old, rolls > 1);
            // Rolled only when the line would not have fitted any more.
            EXPECT_GT(fs::file_size(old) + line_size, limit);
            EXPECT_EQ(read_lines(current).size(), 1u) << "the new log begins with the line";
        }
        ASSERT_LE(fs::file_size(current), limit);
    }
    ASSERT_GE(rolls, 2);

    // Two files only: the second roll has replaced the first ".old"...
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(utf8_string(entry.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"jobs.log", "jobs.log.old"}));
    EXPECT_NE(test::read_file(old), first_old);
    // ...and the two hold the latest lines, every one of them, in order.
    std::vector<std::string> kept = texts(read_lines(old));
    const std::vector<std::string> newer = texts(read_lines(current));
    kept.insert(kept.end(), newer.begin(), newer.end());
    ASSERT_LT(kept.size(), written.size());
    EXPECT_EQ(kept,
              std::vector<std::string>(written.end() - std::ptrdiff_t(kept.size()), written.end()));
}

// What stands in the way of a log, put there and taken away again, and the warning it gives
// (the log's path as "LOG").
struct Obstacle {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& log)> put;
    std::function<void(const fs::path& folder, const fs::path& log)> take_away;
    std::string warning;
    bool posix_only = false;
    bool needs_non_root = false;
};

// Breaks the log in `folder`, mends it, breaks it again (after it was written this time) and
// mends it again; tells what it saw: each warning and what the mended log held.
std::vector<std::string> break_and_mend(const Obstacle& obstacle, const fs::path& folder) {
    JobLog log(folder);
    const std::string shown = utf8_string(log.path());
    std::vector<std::string> seen;
    const auto write = [&](const char* text) {
        std::optional<std::string> warning = log.write("job", text);
        if (!warning)
            return;
        if (const std::size_t at = warning->find(shown); at != std::string::npos)
            warning->replace(at, shown.size(), "LOG");
        seen.push_back("warned: " + *warning);
    };
    for (int round = 0; round < 2; ++round) {
        std::error_code ec;
        fs::remove(log.path(), ec);
        obstacle.put(folder, log.path());
        for (const char* text : {"lost 1", "lost 2", "lost 3"})
            write(text);
        obstacle.take_away(folder, log.path());
        for (const char* text : {"kept 1", "kept 2"})
            write(text);
        std::string held = "log:";
        for (const std::string& text : texts(read_lines(log.path())))
            held += " " + text;
        seen.push_back(held);
    }
    return seen;
}

// A log that cannot be written warns once, at its first failing line, naming the log; it
// works again once it can, and warns again when it next breaks. Nothing is ever written
// where a link leads.
TEST(JobLog, ABrokenLogWarnsOnceAndWorksAgainOnceItCan) {
    const Obstacle obstacles[] = {
        {"a read-only folder",
         [](const fs::path& folder, const fs::path&) {
             fs::permissions(
                 folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                 fs::perm_options::remove);
         },
         [](const fs::path& folder, const fs::path&) {
             fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
         },
         "cannot open LOG: Permission denied", true, true},
        {"a folder in place of the log",
         [](const fs::path&, const fs::path& log) { fs::create_directory(log); },
         [](const fs::path&, const fs::path& log) { fs::remove(log); },
         "LOG exists and is not a regular file"},
#ifndef _WIN32
        {"a FIFO with no reader in place of the log",
         [](const fs::path&, const fs::path& log) { ::mkfifo(log.c_str(), 0600); },
         [](const fs::path&, const fs::path& log) { fs::remove(log); },
         "LOG exists and is not a regular file", true},
        {"a symbolic link in place of the log",
         [](const fs::path& folder, const fs::path& log) {
             fs::create_symlink(folder.parent_path() / "elsewhere" / "notes.txt", log);
         },
         [](const fs::path&, const fs::path& log) { fs::remove(log); }, "LOG is a symbolic link",
         true},
#endif
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.what);
        if (platform::windows && obstacle.posix_only)
            continue;
        test::TempDir dir;
        const fs::path folder = dir.path() / "logs";
        fs::create_directory(folder);
        fs::create_directory(dir.path() / "elsewhere");
        const fs::path notes = dir.path() / "elsewhere" / "notes.txt";
        write_file(notes, "not a log\n");

        std::vector<std::string> seen;
#ifndef _WIN32
        if (obstacle.needs_non_root && ::geteuid() == 0) {
            // Root writes anywhere: the log is written by a child that has given up root for
            // the unprivileged "nobody", who owns the log's folder.
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
            const std::optional<std::string> out = test::run_in_child([&] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    return std::string("SKIP");
                std::string lines;
                for (const std::string& line : break_and_mend(obstacle, folder))
                    lines += line + '\n';
                return lines;
            });
            ASSERT_TRUE(out.has_value());
            if (*out == "SKIP") {
                std::cout << "[  SKIPPED ] " << obstacle.what << ": cannot give up root\n";
                continue;
            }
            std::istringstream lines(*out);
            for (std::string line; std::getline(lines, line);)
                seen.push_back(line);
        } else
#endif
        {
            seen = break_and_mend(obstacle, folder);
        }

        const std::string warning = "warned: " + obstacle.warning;
        EXPECT_EQ(seen, (std::vector<std::string>{warning, "log: kept 1 kept 2", warning,
                                                  "log: kept 1 kept 2"}));
        EXPECT_EQ(test::read_file(notes), "not a log\n");
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            names.push_back(fs::relative(entry.path(), dir.path()).generic_string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "elsewhere/notes.txt", "logs",
                                                   "logs/setup-installers.log"}));
    }
}

// --- run_logged_job ---------------------------------------------------------------------

// A job of two items: "bad" fails, "rec" records a line for the log; `meanwhile` runs before
// each item's work.
ListBody items_body(std::function<void(std::size_t)> meanwhile = {}) {
    ListBody body({"bad", "rec"});
    body.description_text = "Testing 2 items";
    body.notice = "Restart Windows to finish installing: rec";
    body.on_process = [meanwhile = std::move(meanwhile)](std::size_t i, Progress& progress) {
        if (meanwhile)
            meanwhile(i);
        if (i == 1)
            progress.record("rec came from https://u:p@example.com/rec.exe?sig=1");
    };
    return body;
}

// What run_job() alone shows of the job.
struct Shown {
    Events events;
    Events records;
    std::size_t failed;
};

Shown run_alone(ListBody& body) {
    RecordingProgress progress;
    const JobResult result = run_job(body, progress, [&] { progress.add("buttons"); });
    return {progress.events(), progress.records(), result.failed};
}

TEST(RunLoggedJob, LogsEveryLineInOrderAndShowsWhatTheJobAloneShows) {
    test::TempDir dir;
    auto log = std::make_shared<JobLog>(dir.path());
    ListBody body = items_body();
    RecordingProgress progress;
    const JobResult result = run_logged_job(body, progress, log, [&] { progress.add("buttons"); });

    const std::vector<Line> lines = read_lines(log->path());
    EXPECT_EQ(texts(lines), (std::vector<std::string>{
                                "Testing 2 items",
                                "Working on bad... (1/2)",
                                "Error with bad: it broke",
                                "Working on rec... (2/2)",
                                "rec came from https://example.com/rec.exe?\u2026",
                                "Done: 1 of 2 failed",
                                "Restart Windows to finish installing: rec",
                            }));
    for (const Line& line : lines)
        EXPECT_EQ(line.job, "test");

    const Shown alone = run_alone(body);
    EXPECT_EQ(progress.events(), alone.events);
    EXPECT_EQ(progress.records(), alone.records);
    EXPECT_EQ(result.failed, alone.failed);
}

// A log that cannot be written costs the job nothing: it shows all it would, and one
// warning, where the first line could not be written.
TEST(RunLoggedJob, ABrokenLogAddsOneWarningAndNothingElse) {
    struct Case {
        const char* what;
        std::optional<std::size_t> break_at_item;  // nullopt: broken from the start
        std::size_t warning_at;                    // where the warning is among the events
    };
    const Case cases[] = {
        {"broken from the start", std::nullopt, 0},
        // While "rec" runs: its record is the first line lost.
        {"broken during the job", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto log = std::make_shared<JobLog>(dir.path());
        const auto block = [&] {
            fs::remove(log->path());
            fs::create_directory(log->path());
        };
        if (!c.break_at_item)
            block();
        ListBody body = items_body([&](std::size_t i) {
            if (i == c.break_at_item)
                block();
        });
        RecordingProgress progress;
        const JobResult result =
            run_logged_job(body, progress, log, [&] { progress.add("buttons"); });

        ListBody plain = items_body();
        const Shown alone = run_alone(plain);
        Events events = progress.events();
        ASSERT_EQ(events.size(), alone.events.size() + 1) << testing::PrintToString(events);
        const std::string warning = events[c.warning_at];
        EXPECT_TRUE(warning.starts_with("[warning] Error writing the log: ")) << warning;
        EXPECT_NE(warning.find(utf8_string(log->path())), std::string::npos) << warning;
        events.erase(events.begin() + std::ptrdiff_t(c.warning_at));
        EXPECT_EQ(events, alone.events);
        EXPECT_EQ(progress.records(), alone.records);
        EXPECT_EQ(result.failed, alone.failed);
    }
}

TEST(RunLoggedJob, WithoutALogRunsTheJobAlone) {
    ListBody body = items_body();
    RecordingProgress progress;
    const JobResult result =
        run_logged_job(body, progress, nullptr, [&] { progress.add("buttons"); });
    const Shown alone = run_alone(body);
    EXPECT_EQ(progress.events(), alone.events);
    EXPECT_EQ(progress.records(), alone.records);
    EXPECT_EQ(result.failed, alone.failed);
}

}  // namespace
}  // namespace si
