// Downloads over loopback through the program a user runs: its main window, "Add Main" and
// "Download Selected", the progress window and the job behind it, timed from the press to
// the job's end on the screen. Against, in alternating rounds, the curl tool fetching the same
// URLs in sequence over one connection (a whole process, its start included), and curl_loop.c,
// the bare libcurl transfer with the program's buffer sizes. Many small files and a few large
// ones, over http and https, and the large ones also with each entry pinning its SHA-256
// (which curl does not compute); and, over http, each file replacing an older copy of itself,
// which the program does only once the new file's data is on the disk (curl and the loop
// overwrite the older copy in place). Also the program's resident memory while it downloads,
// over what it holds idle.
//
//   bench_download [--smoke] [--runs N] [--only small|large|pinned|replacing]
//   bench_download --serve FOLDER [--tls]   (only the server, until interrupted; for looking
//                                            into a figure by hand. With --tls it serves
//                                            https and prints its certificate's file too)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "download_set.h"
#include "driven.h"
#include "file_server.h"

namespace fs = std::filesystem;
using namespace si;
using namespace si::bench;

namespace {

struct Case {
    std::string figure;
    const FileSet* files;
    std::string ca_file;  // empty over http
    std::unique_ptr<DrivenProgram> program;
    fs::path curl_config;
    fs::path loop_list;
    fs::path out;  // where curl and the loop write
    // Whether each round finds an older copy of every file in the folder, which the download
    // replaces.
    bool replacing = false;
};

Case make_case(const ScratchDir& scratch, const FileServer& server, const std::string& scheme,
               const std::string& size_name, const FileSet& files, const std::string& ca_file,
               bool pin_sha256 = false, bool replacing = false) {
    const std::string tag =
        size_name + (pin_sha256 ? "-pinned-" : "-") + (replacing ? "replacing-" : "") + scheme;
    Case c{size_name + " over " + scheme + (replacing ? ", each over an older copy" : ""),
           &files,
           ca_file,
           std::make_unique<DrivenProgram>(scratch.path() / ("program-" + tag),
                                           files.catalogue_json(server.url(""), pin_sha256)),
           scratch.path() / (tag + ".curl"),
           scratch.path() / (tag + ".list"),
           scratch.path() / "out"};
    std::string config;
    std::string list;
    for (const auto& name : files.names) {
        const std::string url = server.url(name);
        const std::string output = (c.out / name).string();
        config += "url = \"" + url + "\"\noutput = \"" + output + "\"\n";
        list += url + " " + output + "\n";
    }
    if (!ca_file.empty())
        config += "cacert = \"" + ca_file + "\"\n";
    write_file(c.curl_config, config);
    write_file(c.loop_list, list);
    c.replacing = replacing;
    return c;
}

// A folder empty, or holding an older copy of each file when the case replaces them, with
// nothing of the previous round still being written back.
void clean(const Case& c, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.replacing) {
        for (const auto& name : c.files->names)
            fs::copy_file(c.files->folder / name, folder / name);
    }
    ::sync();
}

// What a round wrote goes once it has been checked, before it is written back: a GiB of
// another contender's files on its way to the disk slows the rounds that follow by up to
// threefold here, and whoever comes next pays.
void discard(const fs::path& folder) {
    fs::remove_all(folder);
}

DrivenProgram::Press run_ours(const Case& c, bool compare_content) {
    clean(c, c.program->installers());
    const DrivenProgram::Press press =
        c.program->press("download", "Download complete!", c.ca_file);
    c.files->check_copy(c.program->installers(), compare_content);
    discard(c.program->installers());
    return press;
}

double run_curl(const Case& c, bool compare_content) {
    clean(c, c.out);
    const ChildRun run =
        run_child_checked({"curl", "-q", "-sS", "--fail", "--config", c.curl_config.string()});
    c.files->check_copy(c.out, compare_content);
    discard(c.out);
    return run.seconds;
}

double run_loop(const Case& c, bool compare_content) {
    clean(c, c.out);
    std::vector<std::string> argv{SI_BENCH_CURL_LOOP, c.loop_list.string()};
    if (!c.ca_file.empty())
        argv.push_back(c.ca_file);
    const ChildRun run = run_child_checked(argv);
    c.files->check_copy(c.out, compare_content);
    discard(c.out);
    return run.seconds;
}

// What the program's own rounds showed besides their times.
struct Memory {
    std::vector<double> idle_kib;
    std::vector<double> added_kib;
    std::vector<double> gap_p99_ms;
    std::vector<double> gap_max_ms;
};

// `max_vs_curl` 0: both rows without a target.
void time_case(const Case& c, int rounds, double max_vs_curl, double max_vs_loop,
               bool loop_has_target, Memory& memory) {
    // An untimed first round warms the page cache, the server and the connection code, and
    // is the one whose copies are compared byte for byte.
    UnpaintedRounds unpainted;
    unpainted.count(run_ours(c, true));
    run_curl(c, true);
    run_loop(c, true);
    const auto ours = [&] {
        const DrivenProgram::Press press = run_ours(c, false);
        memory.idle_kib.push_back(double(press.idle_kib));
        memory.added_kib.push_back(double(press.peak_kib - press.idle_kib));
        memory.gap_p99_ms.push_back(press.gap_p99_ms);
        memory.gap_max_ms.push_back(press.gap_max_ms);
        return unpainted.count(press);
    };
    const auto figures = alternate(
        rounds, {ours, [&] { return run_curl(c, false); }, [&] { return run_loop(c, false); }});
    Row curl = time_row("download " + c.figure + " through the window vs curl", figures[0],
                        figures[1], max_vs_curl);
    unpainted.mark(curl);
    if (max_vs_curl <= 0) {
        curl.target.assign(1, '-');
        curl.informational = true;
    }
    print_row(curl);
    Row loop = time_row("download " + c.figure + " through the window vs libcurl loop", figures[0],
                        figures[2], max_vs_loop);
    unpainted.mark(loop);
    if (!loop_has_target) {
        loop.target.assign(1, '-');
        loop.informational = true;
    }
    print_row(loop);
}

// Downloads spread most from round to round, each contender's alike. A round that writes a
// GiB pays for its pages being set up anew, which on a virtual machine whose host takes freed
// memory back costs a third of the round and more some rounds than others (each contender's
// rounds here spread two- or threefold); a round of many small files waits on busy threads.
// So they take three times the rounds of other figures of their length.
int download_runs(const Options& options, bool short_figure) {
    const int runs = short_figure ? options.short_runs() : options.runs;
    return options.smoke ? runs : 3 * runs;
}

void memory_row(const std::string& figure, const Memory& memory) {
    const auto mib = [](double kib) { return format_mib(kib); };
    const auto signed_mib = [](double kib) {
        char text[32];
        std::snprintf(text, sizeof text, "%+.1f MiB", kib / 1024);
        return std::string(text);
    };
    const double added = median(memory.added_kib);
    print_row({"program memory while downloading " + figure + ": peak over idle (idle)",
               spread_text(memory.added_kib, signed_mib), spread_text(memory.idle_kib, mib), "-",
               "<= +8 MiB", added <= 8 * 1024});
    const auto ms = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f ms", value);
        return std::string(text);
    };
    const double p99 = median(memory.gap_p99_ms);
    print_row({"UI timer gap p99 (max) while downloading " + figure + " through the window",
               spread_text(memory.gap_p99_ms, ms), spread_text(memory.gap_max_ms, ms), "-",
               "p99 <= 20 ms", p99 <= 20});
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || (argc == 4 && std::string_view(argv[3]) == "--tls")) &&
        std::string_view(argv[1]) == "--serve") {
        return guarded_main("bench_download --serve", [&] {
            std::optional<ScratchDir> scratch;
            std::optional<TestCertificate> certificate;
            std::optional<FileServer> server;
            if (argc == 3) {
                server.emplace(argv[2]);
                std::cout << server->url("") << std::endl;
            } else {
                scratch.emplace("serve");
                certificate = make_test_certificate(scratch->path());
                server.emplace(argv[2], certificate->certificate, certificate->key);
                std::cout << server->url("") << "\n"
                          << certificate->certificate.string() << std::endl;
            }
            // Until interrupted; then the server and the certificate's folder go. Blocked only
            // here: the serving process, forked already, ends on the signal as before.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            int received = 0;
            sigwait(&stop, &received);
        });
    }
    return guarded_main("bench_download", [&] {
        const Options options = parse_options(argc, argv);
        ScratchDir scratch("download");
        const fs::path served = scratch.path() / "serve";
        const std::size_t small_count = options.smoke ? 20 : 1000;
        const std::size_t large_count = options.smoke ? 2 : 4;
        const std::uint64_t large_size = options.smoke ? 1 << 20 : std::uint64_t(256) << 20;
        const FileSet small = FileSet::make(served, "small", small_count, 4096);
        const FileSet large = FileSet::make(served, "large", large_count, large_size);
        const TestCertificate certificate = make_test_certificate(scratch.path());
        // Both before any thread starts: the servers fork.
        const FileServer http(served);
        const FileServer https(served, certificate.certificate, certificate.key);

        const std::string small_name = std::to_string(small_count) + " x 4 KiB";
        const std::string large_name =
            std::to_string(large_count) + " x " + std::to_string(large_size >> 20) + " MiB";
        for (const auto* server : {&http, &https}) {
            const bool tls = server == &https;
            const std::string scheme = tls ? "https" : "http";
            const std::string ca = tls ? certificate.certificate.string() : std::string();
            if (options.wants("small")) {
                Memory memory;
                time_case(make_case(scratch, *server, scheme, small_name, small, ca),
                          download_runs(options, true), 1.15, 1.40, true, memory);
                memory_row(small_name + " over " + scheme, memory);
            }
            if (options.wants("large")) {
                Memory memory;
                time_case(make_case(scratch, *server, scheme, large_name, large, ca),
                          download_runs(options, false), 1.0, 1.05, true, memory);
                memory_row(large_name + " over " + scheme, memory);
            }
            // The hash is computed as the body arrives, on the job's thread, between the
            // writes: at the 1.7 GB/s of SHA-256 with the CPU's SHA extensions, about 0.6 s
            // per GiB more than curl, which computes none. Over a real network the transfer
            // is far slower than either. The libcurl loop, which hashes nothing either and
            // writes at its best speed, gives the figure without a target.
            if (options.wants("pinned")) {
                Memory memory;
                const std::string pinned_name = large_name + " with pinned SHA-256s";
                time_case(make_case(scratch, *server, scheme, pinned_name, large, ca, true),
                          download_runs(options, false), 2.0, 2.0, false, memory);
            }
            // What flushing each file before it replaces an older one costs; no target.
            if (options.wants("replacing") && !tls) {
                for (const auto& [name, files] :
                     {std::pair{small_name, &small}, std::pair{large_name, &large}}) {
                    Memory memory;
                    time_case(make_case(scratch, *server, scheme, name, *files, ca, false, true),
                              options.runs, 0, 0, false, memory);
                }
            }
        }
    });
}
