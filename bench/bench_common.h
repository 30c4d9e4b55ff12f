#pragma once

// What every benchmark program shares: a clock, medians, timed child processes, scratch
// folders, generated content and the rows of the result table.
//
// Each program prints its rows as Markdown table lines, "| figure | ours | reference | ratio
// | target | met? |"; bench/run.sh prints the header once above them. A program exits non-zero
// only when its own machinery fails (a transfer that did not deliver, a child that failed),
// never because a target was missed.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace si::bench {

// Thrown when the benchmark itself cannot do what it measures.
class BenchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Seconds taken by `work`, on the monotonic clock.
double time_seconds(const std::function<void()>& work);

double median(std::vector<double> values);
// The value below which `fraction` (0..1) of `values` lie, nearest rank.
double percentile(std::vector<double> values, double fraction);

// A child process's outcome: wall-clock seconds from spawn to exit, its peak resident memory
// and whether it exited with status 0. Its standard output and error are collected.
struct ChildRun {
    double seconds = 0;
    long peak_rss_kib = 0;
    int exit_status = -1;
    std::string output;
};

// Starts `argv` (argv[0] looked up in PATH) with standard input from /dev/null and standard
// output and error into a pipe read to its end, waits for it and times it.
ChildRun run_child(const std::vector<std::string>& argv);
// As run_child, and throws BenchError with the child's output when it does not exit with 0.
ChildRun run_child_checked(const std::vector<std::string>& argv);

// This process's peak resident memory so far, in KiB (VmHWM).
long own_peak_rss_kib();

// A new empty folder under $TMPDIR (or /tmp); removed with everything in it by the
// destructor.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A new empty subfolder `name`, replacing any earlier one of that name.
    std::filesystem::path fresh(std::string_view name) const;

  private:
    std::filesystem::path path_;
};

// Deterministic pseudo-random bytes (xorshift), for content that does not compress.
void fill_random(std::string& out, std::size_t size, std::uint64_t seed);
// Content that compresses about as well as program files do: runs of text-like words mixed
// with runs of random bytes, `random_share` (0..1) of it random.
std::string realistic_content(std::size_t size, std::uint64_t seed, double random_share);
// Writes `content` to `path` in one go; throws BenchError on failure.
void write_file(const std::filesystem::path& path, std::string_view content);
// Whether two files hold the same bytes.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Throws BenchError unless the two folders hold the same tree of files with the same bytes.
void check_same_tree(const std::filesystem::path& expected, const std::filesystem::path& actual);
// Total size of the regular files inside `folder`, at any depth, and their count.
struct FolderSize {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};
FolderSize folder_size(const std::filesystem::path& folder);

// Human-readable quantities for the table.
std::string format_seconds(double seconds);
std::string format_mib(double kib);

// Command-line switches every program takes: --smoke (tiny sizes, one round), --runs N and
// --only CASE (one of the program's cases, by the key it names in its header comment).
struct Options {
    bool smoke = false;
    int runs = 5;
    std::string only;

    bool wants(std::string_view key) const { return only.empty() || only == key; }
    // Figures of a fraction of a second move most with whatever else the machine is doing,
    // so they take three times the rounds (still one in a smoke run).
    int short_runs() const { return smoke ? runs : 3 * runs; }
};
Options parse_options(int argc, char** argv);

// One row of the result table.
struct Row {
    std::string figure;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string target;
    bool met = false;
    bool informational = false;  // no target: "met?" shows "-"
};
void print_row(const Row& row);
// A time ratio row: `ours`/`reference` against the largest ratio allowed.
Row time_row(std::string figure, double ours, double reference, double max_ratio);
// The same from the rounds' times: the medians, each shown with its rounds' minimum and
// maximum, and marked where its slowest round took more than twice its fastest.
Row time_row(std::string figure, const std::vector<double>& ours,
             const std::vector<double>& reference, double max_ratio);
// "median (min-max)" of `values` as `format` shows each, marked "varies >2x" as above.
std::string spread_text(const std::vector<double>& values,
                        const std::function<std::string(double)>& format);

// Runs `rounds` rounds of the `contenders`, each timed round giving one figure per contender;
// each round starts with the next contender, so none always runs first (after another's
// writes, say). Returns the figures per contender. With SI_BENCH_TRACE set, each figure is
// also printed to standard error as it comes ("round R contender C SECONDS"), contenders
// numbered in the order given.
std::vector<std::vector<double>> alternate(int rounds,
                                           const std::vector<std::function<double()>>& contenders);

// Runs `body`, reporting a BenchError or any other exception on standard error; the result
// is the process's exit status.
int guarded_main(const char* program, const std::function<void()>& body);

}  // namespace si::bench
