// ZIP extraction: our extract_zip() against `bsdtar -xf` of the same archive into an empty
// folder, for a large deflate archive of many members and a smaller LZMA one; and the program
// itself unpacking archives that Debian packages install (wheels, jars) when "Run Installers"
// is pressed, timed from the press to "Close", against bsdtar.
//
//   bench_extract [--smoke] [--runs N] [--only deflate|lzma|window]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "driven.h"
#include "transfer/archive.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace si;
using namespace si::bench;
using si::test::ZipBuilder;
using si::test::ZipMember;
using si::test::ZipMethod;

namespace {

struct Archive {
    fs::path path;
    std::string figure;
};

// `members` files of realistic content in twenty folders, compressed on all cores. Member
// sizes vary evenly between 1/50 and twice `mean_size`.
Archive make_archive(const fs::path& path, const std::string& label, ZipMethod method,
                     std::size_t members, std::size_t mean_size) {
    std::vector<ZipMember> built(members);
    std::mt19937_64 rng(members * 7919 + static_cast<unsigned>(method));
    std::vector<std::size_t> sizes(members);
    for (auto& size : sizes)
        size = mean_size / 50 + rng() % (2 * mean_size - mean_size / 50);

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i = w; i < members; i += workers) {
                char name[64];
                std::snprintf(name, sizeof name, "folder%02zu/member%05zu.bin", i % 20, i);
                built[i] =
                    ZipBuilder::member(name, realistic_content(sizes[i], i + 1, 0.5), method);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    ZipBuilder builder;
    std::uint64_t unpacked = 0;
    for (std::size_t f = 0; f < std::min<std::size_t>(20, members); ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "folder%02zu/", f);
        builder.add_raw(ZipBuilder::folder(name));
    }
    for (auto& member : built) {
        unpacked += member.size;
        builder.add_raw(std::move(member));
    }
    builder.write(path);
    char figure[160];
    std::snprintf(figure, sizeof figure,
                  "extract %s ZIP, %zu members, %.1f MiB (%.1f MiB unpacked) vs bsdtar",
                  label.c_str(), members, double(fs::file_size(path)) / (1 << 20),
                  double(unpacked) / (1 << 20));
    return {path, figure};
}

fs::path clean_output(const ScratchDir& scratch, const char* name) {
    const fs::path out = scratch.fresh(name);
    ::sync();
    return out;
}

double time_ours(const ScratchDir& scratch, const Archive& archive) {
    const fs::path out = clean_output(scratch, "ours");
    return time_seconds([&] { extract_zip(archive.path, out); });
}

double time_bsdtar(const ScratchDir& scratch, const Archive& archive) {
    const fs::path out = clean_output(scratch, "reference");
    return run_child_checked({"bsdtar", "-xf", archive.path.string(), "-C", out.string()}).seconds;
}

void time_case(const ScratchDir& scratch, const Archive& archive, int rounds, double max_ratio) {
    // The untimed first round warms the page cache and checks that both unpack the same tree.
    time_ours(scratch, archive);
    time_bsdtar(scratch, archive);
    check_same_tree(scratch.path() / "reference", scratch.path() / "ours");

    const FolderSize expected = folder_size(scratch.path() / "reference");
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            ours.push_back(time_ours(scratch, archive));
            reference.push_back(time_bsdtar(scratch, archive));
        } else {
            reference.push_back(time_bsdtar(scratch, archive));
            ours.push_back(time_ours(scratch, archive));
        }
        const FolderSize got = folder_size(scratch.path() / "ours");
        if (got.files != expected.files || got.bytes != expected.bytes)
            throw BenchError("extract_zip unpacked a different tree in a timed round");
    }
    print_row(time_row(archive.figure, ours, reference, max_ratio));
}

// Archives of installed Debian packages (python3-pip-whl, libguava-java), those present.
std::vector<fs::path> installed_archives() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator("/usr/share/python-wheels", ec)) {
        if (item.path().extension() == ".whl")
            found.push_back(item.path());
    }
    std::sort(found.begin(), found.end());
    if (fs::exists("/usr/share/java/guava.jar"))
        found.push_back("/usr/share/java/guava.jar");
    return found;
}

// The program's run job over `archive`, copied into its installers folder as a .zip, against
// bsdtar; both trees are compared after the untimed round.
void time_run_job(const ScratchDir& scratch, const fs::path& archive, const Options& options) {
    const DrivenProgram program(scratch.path() / "program", R"({"Main": {}})");
    UnpaintedRounds unpainted;
    const fs::path copy = program.installers() / (archive.stem().string() + ".zip");
    const auto ours = [&] {
        fs::remove_all(program.installers());
        fs::create_directories(program.installers());
        fs::copy_file(archive, copy);
        ::sync();
        return unpainted.count(program.press("run", "All installations complete!"));
    };
    const auto reference = [&] { return time_bsdtar(scratch, {archive, ""}); };
    ours();
    reference();
    check_same_tree(scratch.path() / "reference", program.installers());

    const FolderSize expected = folder_size(scratch.path() / "reference");
    std::size_t members = 0;
    for (const auto& item : fs::recursive_directory_iterator(scratch.path() / "reference"))
        members += item.is_regular_file() ? 1 : 0;
    const auto figures = alternate(options.short_runs(), {ours, reference});
    const FolderSize got = folder_size(program.installers());
    if (got.files != expected.files || got.bytes != expected.bytes)
        throw BenchError("the run job unpacked a different tree in a timed round");
    char figure[200];
    std::snprintf(
        figure, sizeof figure,
        "Run Installers on %s (%zu files, %.1f MiB unpacked) through the window vs bsdtar",
        archive.filename().c_str(), members, double(expected.bytes) / (1 << 20));
    Row row = time_row(figure, figures[0], figures[1], 1.0);
    unpainted.mark(row);
    print_row(row);
}

}  // namespace

int main(int argc, char** argv) {
    return guarded_main("bench_extract", [&] {
        const Options options = parse_options(argc, argv);
        ScratchDir scratch("extract");
        if (options.wants("deflate")) {
            // About 300 MiB of archive: half the content compresses like text, half not at all.
            const Archive deflate = options.smoke
                                        ? make_archive(scratch.path() / "deflate.zip", "deflate",
                                                       ZipMethod::deflate, 20, 32 * 1024)
                                        : make_archive(scratch.path() / "deflate.zip", "deflate",
                                                       ZipMethod::deflate, 2000, 236 * 1024);
            time_case(scratch, deflate, options.runs, 1.0);
            fs::remove(deflate.path);
        }
        if (options.wants("lzma")) {
            const Archive lzma = options.smoke ? make_archive(scratch.path() / "lzma.zip", "LZMA",
                                                              ZipMethod::lzma, 10, 32 * 1024)
                                               : make_archive(scratch.path() / "lzma.zip", "LZMA",
                                                              ZipMethod::lzma, 400, 200 * 1024);
            time_case(scratch, lzma, options.runs, 1.05);
        }
        if (options.wants("window")) {
            const std::vector<fs::path> archives = installed_archives();
            if (archives.empty())
                throw BenchError(
                    "no archive of an installed Debian package found "
                    "(python3-pip-whl, libguava-java)");
            for (const fs::path& archive : archives) {
                time_case(scratch,
                          {archive, "extract " + archive.filename().string() + " vs bsdtar"},
                          options.short_runs(), 1.0);
                time_run_job(scratch, archive, options);
            }
        }
    });
}
