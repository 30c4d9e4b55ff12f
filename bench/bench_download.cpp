// Downloads over loopback: our download job against one curl process fetching the same URLs
// in sequence over one connection, for many small files and for a few large ones; and the
// peak resident memory of a process that runs the job, for small and for large files.
//
//   bench_download [--smoke] [--runs N] [--only small|large|memory]
//   bench_download --job CATALOGUE FOLDER ITEMS   (one job in this process; prints its peak
//                                                  resident memory in KiB)
//   bench_download --serve FOLDER                  (only the server, until interrupted; for
//                                                  looking into a figure by hand)

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "catalogue/catalogue.h"
#include "download_set.h"
#include "file_server.h"

namespace fs = std::filesystem;
using namespace si;
using namespace si::bench;

namespace {

struct Case {
    std::string figure;
    FileSet files;
    Catalogue catalogue;
    fs::path catalogue_file;
    fs::path curl_config;
};

Case make_case(const ScratchDir& scratch, const FileServer& server, std::string figure,
               FileSet files, const std::string& tag) {
    Case c{std::move(figure),
           std::move(files),
           {},
           scratch.path() / (tag + ".json"),
           scratch.path() / (tag + ".curl")};
    const std::string json = c.files.catalogue_json(server.url(""));
    write_file(c.catalogue_file, json);
    c.catalogue = Catalogue::parse(json, c.catalogue_file.string());
    std::string config;
    const fs::path out = scratch.path() / "out";
    for (const auto& name : c.files.names)
        config +=
            "url = \"" + server.url(name) + "\"\noutput = \"" + (out / name).string() + "\"\n";
    write_file(c.curl_config, config);
    return c;
}

// An empty output folder with nothing of the previous run still being written back.
fs::path clean_output(const ScratchDir& scratch) {
    const fs::path out = scratch.fresh("out");
    ::sync();
    return out;
}

double time_ours(const ScratchDir& scratch, const Case& c, bool compare_content) {
    const fs::path out = clean_output(scratch);
    const int items = static_cast<int>(c.files.names.size());
    const double seconds = time_seconds([&] { run_download(c.catalogue, out, items); });
    c.files.check_copy(out, compare_content);
    return seconds;
}

ChildRun time_curl(const ScratchDir& scratch, const Case& c, bool compare_content) {
    const fs::path out = clean_output(scratch);
    ChildRun run =
        run_child_checked({"curl", "-q", "-sS", "--fail", "--config", c.curl_config.string()});
    c.files.check_copy(out, compare_content);
    return run;
}

void time_case(const ScratchDir& scratch, const Case& c, const Options& options, double max_ratio) {
    // An untimed first round warms the page cache, the server and the connection code, and
    // is the one whose copies are compared byte for byte.
    time_ours(scratch, c, true);
    time_curl(scratch, c, true);
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < options.runs; ++round) {
        if (round % 2 == 0) {
            ours.push_back(time_ours(scratch, c, false));
            reference.push_back(time_curl(scratch, c, false).seconds);
        } else {
            reference.push_back(time_curl(scratch, c, false).seconds);
            ours.push_back(time_ours(scratch, c, false));
        }
    }
    print_row(
        time_row("download " + c.figure + " vs curl", median(ours), median(reference), max_ratio));
}

// Peak resident memory of a fresh process running one job over the case's files.
long job_peak_rss(const ScratchDir& scratch, const Case& c) {
    const fs::path out = clean_output(scratch);
    const ChildRun run = run_child_checked({"/proc/self/exe", "--job", c.catalogue_file.string(),
                                            out.string(), std::to_string(c.files.names.size())});
    c.files.check_copy(out, false);
    return std::stol(run.output);
}

void memory_rows(const ScratchDir& scratch, const Case& small, const Case& large,
                 const Options& options) {
    std::vector<double> small_rss;
    std::vector<double> large_rss;
    for (int round = 0; round < options.runs; ++round) {
        small_rss.push_back(static_cast<double>(job_peak_rss(scratch, small)));
        large_rss.push_back(static_cast<double>(job_peak_rss(scratch, large)));
    }
    const double small_kib = median(small_rss);
    const double large_kib = median(large_rss);
    const double growth = large_kib - small_kib;
    char growth_text[32];
    std::snprintf(growth_text, sizeof growth_text, "%+.1f MiB", growth / 1024);
    print_row({"peak RSS of a download process: " + large.figure + " (ours) vs " + small.figure +
                   " (reference)",
               format_mib(large_kib), format_mib(small_kib), growth_text, "<= +16 MiB",
               growth <= 16 * 1024});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--job") {
        return guarded_main("bench_download --job", [&] {
            const Catalogue catalogue = Catalogue::load(argv[2]);
            run_download(catalogue, argv[3], std::atoi(argv[4]));
            // Read here rather than from the parent's wait4(): posix_spawn shares the
            // parent's memory until exec, and Linux carries that peak over into the child.
            std::cout << own_peak_rss_kib() << std::endl;
        });
    }
    if (argc == 3 && std::string_view(argv[1]) == "--serve") {
        return guarded_main("bench_download --serve", [&] {
            const FileServer server(argv[2]);
            std::cout << server.url("") << std::endl;
            ::pause();
        });
    }
    return guarded_main("bench_download", [&] {
        const Options options = parse_options(argc, argv);
        ScratchDir scratch("download");
        const fs::path served = scratch.path() / "serve";
        const std::size_t small_count = options.smoke ? 20 : 1000;
        const std::size_t large_count = options.smoke ? 2 : 4;
        const std::uint64_t large_size = options.smoke ? 1 << 20 : std::uint64_t(256) << 20;
        FileSet small_files = FileSet::make(served, "small", small_count, 4096);
        FileSet large_files = FileSet::make(served, "large", large_count, large_size);
        const FileServer server(served);

        const std::string small_name = std::to_string(small_count) + " x 4 KiB";
        const std::string large_name =
            std::to_string(large_count) + " x " + std::to_string(large_size >> 20) + " MiB";
        const Case small = make_case(scratch, server, small_name, std::move(small_files), "small");
        const Case large = make_case(scratch, server, large_name, std::move(large_files), "large");

        if (options.wants("small"))
            time_case(scratch, small, options, 1.2);
        if (options.wants("large"))
            time_case(scratch, large, options, 1.05);
        if (options.wants("memory"))
            memory_rows(scratch, small, large, options);
    });
}
