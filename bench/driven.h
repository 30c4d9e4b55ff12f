#pragma once

// The program as a user runs it, driven by the benchmarks: a copy of bench_driven_program
// (see driven_program.cpp) in a folder of its own with its catalogue beside it, started
// afresh for each press of a button.

#include <filesystem>
#include <string>

#include "bench_common.h"

namespace si::bench {

class DrivenProgram {
  public:
    // Copies the program into `folder` (made anew) with `catalogue_json` as data/installers.json.
    DrivenProgram(const std::filesystem::path& folder, const std::string& catalogue_json);

    // The program's installers folder.
    std::filesystem::path installers() const { return folder_ / "installers"; }

    struct Press {
        double seconds = 0;     // from the press to the job's end on the screen
        bool painted = false;   // whether the end reached the screen (else `seconds` is to
                                // the job's end)
        long idle_kib = 0;      // resident with the main window idle
        long peak_kib = 0;      // highest resident from the press on
        double gap_p99_ms = 0;  // UI timer gaps from the press on (a 2 ms timer)
        double gap_max_ms = 0;
        std::string status;  // the job window's last status
    };
    // Starts the program, presses `action` ("download" or "run"; see driven_program.cpp),
    // downloads trusting `ca_file` if given, and returns what the press cost. Throws
    // BenchError unless the job ends with `final_status`.
    Press press(const std::string& action, const std::string& final_status,
                const std::string& ca_file = {}) const;

  private:
    std::filesystem::path folder_;
};

// Counts, over a figure's rounds, the presses whose end never reached the screen; each one
// is a failed round, which the figure's row shows and which fails its target.
class UnpaintedRounds {
  public:
    // The press's seconds, counting it when it was not painted.
    double count(const DrivenProgram::Press& press);
    void mark(Row& row) const;

  private:
    int unpainted_ = 0;
    int rounds_ = 0;
};

}  // namespace si::bench
