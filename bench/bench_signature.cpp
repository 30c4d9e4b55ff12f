// The code-signature check of one installer, with its signer: platform::verify_signature()
// against running by hand what it asks osslsigncode for, `verify` with the same arguments and
// `extract-signature` (whose certificate names the signer in a form no subject can forge), one
// after the other, their output read through a pipe and the children waited for in the same
// way, on the same signed program and package.
//
//   bench_signature [--smoke] [--runs N] [--only exe|msi]
//
// The signed fixtures are made at build time into SI_BENCH_SIGNING_FIXTURES.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/file_hold.h"
#include "platform/signature.h"

namespace fs = std::filesystem;
using namespace si;
using namespace si::bench;

namespace {

const fs::path fixtures = SI_BENCH_SIGNING_FIXTURES;

void time_case(const fs::path& file, const Options& options) {
    const fs::path ca = fixtures / "ca.pem";
    const platform::TrustOptions trust{.ca_bundle = ca};
    // The same command line as ours, with the options the installed version needs.
    const std::vector<std::string> by_hand = platform::checker_command(file, trust);
    const fs::path signature = fs::temp_directory_path() / "si-bench-signature.pem";
    const std::vector<std::string> extract = {
        by_hand.front(), "extract-signature", "-pem", "-in", file.string(),
        "-out",          signature.string()};
    const auto reference_check = [&] {
        fs::remove(signature);
        return run_child_checked(by_hand).seconds + run_child_checked(extract).seconds;
    };
    const platform::FileHold hold(file);

    // One untimed check each warms the caches and shows that both accept the file.
    platform::verify_signature(hold, trust);
    reference_check();

    // A check takes milliseconds, so every round checks several times.
    const int checks = options.smoke ? 1 : 5 * options.runs;
    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < checks; ++round) {
        const auto run_ours = [&] {
            ours.push_back(time_seconds([&] { platform::verify_signature(hold, trust); }));
        };
        const auto run_reference = [&] { reference.push_back(reference_check()); };
        if (round % 2 == 0) {
            run_ours();
            run_reference();
        } else {
            run_reference();
            run_ours();
        }
    }
    fs::remove(signature);
    print_row(time_row("signature check of " + file.filename().string() +
                           " with its signer vs osslsigncode verify and extract-signature",
                       median(ours), median(reference), 1.1));
}

}  // namespace

int main(int argc, char** argv) {
    return guarded_main("bench_signature", [&] {
        const Options options = parse_options(argc, argv);
        if (!fs::exists(fixtures / "ca.pem"))
            throw BenchError("no signing fixtures in " + fixtures.string());
        bool any = false;
        for (const char* name : {"exe", "msi"}) {
            const fs::path file = fixtures / (std::string("signed.") + name);
            if (!options.wants(name))
                continue;
            if (!fs::exists(file)) {
                std::fprintf(stderr, "bench_signature: %s was not made; skipped\n", file.c_str());
                continue;
            }
            time_case(file, options);
            any = true;
        }
        if (!any)
            throw BenchError("no signed fixture to check");
    });
}
