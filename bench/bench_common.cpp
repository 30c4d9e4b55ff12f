#include "bench_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace si::bench {

namespace fs = std::filesystem;

double time_seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        throw BenchError("median of no values");
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        throw BenchError("percentile of no values");
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

using si::platform::posix::errno_text;
using si::platform::posix::FileActions;
using si::platform::posix::UniqueFd;

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw BenchError("pipe: " + errno_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 2);

    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& arg : args)
        raw.push_back(arg.data());
    raw.push_back(nullptr);

    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, raw[0], &fa.actions, nullptr, raw.data(), environ);
    if (rc != 0)
        throw BenchError("cannot start " + argv[0] + ": " + errno_text(rc));
    write_end.reset();

    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            throw BenchError("wait4: " + errno_text(errno));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

ChildRun run_child_checked(const std::vector<std::string>& argv) {
    ChildRun run = run_child(argv);
    if (run.exit_status != 0) {
        throw BenchError(joined(argv) + " exited with " + std::to_string(run.exit_status) + ": " +
                         run.output);
    }
    return run;
}

long own_peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    throw BenchError("no VmHWM in /proc/self/status");
}

ScratchDir::ScratchDir(std::string_view tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/si-bench-" +
                          std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw BenchError("mkdtemp " + pattern + ": " + errno_text(errno));
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path ScratchDir::fresh(std::string_view name) const {
    const fs::path folder = path_ / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void fill_random(std::string& out, std::size_t size, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const std::size_t start = out.size();
    out.resize(start + size);
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out.data() + start + i, &state, std::min<std::size_t>(8, size - i));
    }
}

std::string realistic_content(std::size_t size, std::uint64_t seed, double random_share) {
    static const char* const words[] = {
        "setup",  "install", "window", "file",  "folder",   "program", "version", "update",
        "system", "config",  "value",  "error", "string",   "data",    "table",   "record",
        "index",  "module",  "export", "load",  "resource", "handle",  "library", "path"};
    std::mt19937_64 rng(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t run = std::min<std::size_t>(size - out.size(), 512 + rng() % 3584);
        if (std::uniform_real_distribution<double>(0, 1)(rng) < random_share) {
            fill_random(out, run, rng());
        } else {
            const std::size_t end = out.size() + run;
            while (out.size() < end) {
                out += words[rng() % std::size(words)];
                out += (rng() % 8 == 0) ? '\n' : ' ';
                if (rng() % 16 == 0)
                    out += std::to_string(rng() % 100000);
            }
            out.resize(end);
        }
    }
    return out;
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        throw BenchError("cannot write " + path.string());
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (left && right) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount() ||
            std::memcmp(x.data(), y.data(), static_cast<std::size_t>(left.gcount())) != 0)
            return false;
    }
    return left.eof() && right.eof();
}

void check_same_tree(const fs::path& expected, const fs::path& actual) {
    const FolderSize want = folder_size(expected);
    const FolderSize got = folder_size(actual);
    if (want.files != got.files || want.bytes != got.bytes) {
        throw BenchError(actual.string() + " holds " + std::to_string(got.files) + " files of " +
                         std::to_string(got.bytes) + " bytes, " + expected.string() + " " +
                         std::to_string(want.files) + " of " + std::to_string(want.bytes));
    }
    for (const auto& item : fs::recursive_directory_iterator(expected)) {
        if (!item.is_regular_file())
            continue;
        const fs::path other = actual / fs::relative(item.path(), expected);
        if (!same_content(item.path(), other))
            throw BenchError(other.string() + " differs from " + item.path().string());
    }
}

FolderSize folder_size(const fs::path& folder) {
    FolderSize total;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            total.bytes += item.file_size();
            ++total.files;
        }
    }
    return total;
}

std::string format_seconds(double seconds) {
    char text[32];
    if (seconds < 0.001)
        std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string format_mib(double kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024);
    return text;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else {
            throw BenchError("unknown argument " + std::string(arg) +
                             " (takes --smoke, --runs N, --only CASE)");
        }
    }
    if (options.smoke)
        options.runs = 1;
    return options;
}

void print_row(const Row& row) {
    std::cout << "| " << row.figure << " | " << row.ours << " | " << row.reference << " | "
              << row.ratio << " | " << row.target << " | "
              << (row.informational ? "-"
                  : row.met         ? "yes"
                                    : "NO")
              << " |" << std::endl;
}

Row time_row(std::string figure, double ours, double reference, double max_ratio) {
    const double ratio = ours / reference;
    char ratio_text[32];
    char target_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
    std::snprintf(target_text, sizeof target_text, "<= %.2f", max_ratio);
    return {std::move(figure), format_seconds(ours), format_seconds(reference),
            ratio_text,        target_text,          ratio <= max_ratio};
}

std::string spread_text(const std::vector<double>& values,
                        const std::function<std::string(double)>& format) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::string text = format(median(values));
    if (values.size() > 1)
        text += " (" + format(*low) + "–" + format(*high) + ")";
    if (*high > 2 * *low)
        text += " varies >2x";
    return text;
}

Row time_row(std::string figure, const std::vector<double>& ours,
             const std::vector<double>& reference, double max_ratio) {
    Row row = time_row(std::move(figure), median(ours), median(reference), max_ratio);
    row.ours = spread_text(ours, format_seconds);
    row.reference = spread_text(reference, format_seconds);
    return row;
}

std::vector<std::vector<double>> alternate(int rounds,
                                           const std::vector<std::function<double()>>& contenders) {
    std::vector<std::vector<double>> figures(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            const std::size_t which = (round + turn) % contenders.size();
            figures[which].push_back(contenders[which]());
            if (std::getenv("SI_BENCH_TRACE"))
                std::fprintf(stderr, "round %d contender %zu %.3f\n", round, which,
                             figures[which].back());
        }
    }
    return figures;
}

int guarded_main(const char* program, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << program << ": unknown failure" << std::endl;
    }
    return 1;
}

}  // namespace si::bench
