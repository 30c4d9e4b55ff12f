#include "driven.h"

#include <cstdlib>
#include <sstream>

#include "bench_common.h"

namespace si::bench {

namespace fs = std::filesystem;

DrivenProgram::DrivenProgram(const fs::path& folder, const std::string& catalogue_json)
    : folder_(folder) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "data");
    fs::copy_file(SI_BENCH_DRIVEN_PROGRAM, folder_ / "setup-installers");
    write_file(folder_ / "data" / "installers.json", catalogue_json);
}

DrivenProgram::Press DrivenProgram::press(const std::string& action,
                                          const std::string& final_status,
                                          const std::string& ca_file) const {
    ::setenv("SI_BENCH_DRIVE", action.c_str(), 1);
    if (ca_file.empty())
        ::unsetenv("SI_BENCH_CA");
    else
        ::setenv("SI_BENCH_CA", ca_file.c_str(), 1);
    const ChildRun run = run_child_checked({(folder_ / "setup-installers").string()});
    ::unsetenv("SI_BENCH_DRIVE");
    ::unsetenv("SI_BENCH_CA");

    const std::size_t at = run.output.find("bench-result ");
    if (at == std::string::npos)
        throw BenchError("the driven program reported nothing: " + run.output);
    std::istringstream line(run.output.substr(at + 13));
    Press result;
    int painted = 0;
    line >> result.seconds >> result.idle_kib >> result.peak_kib >> result.gap_p99_ms >>
        result.gap_max_ms >> painted;
    result.painted = painted == 1;
    std::getline(line >> std::ws, result.status);
    if (result.status != final_status)
        throw BenchError("the " + action + " job ended with \"" + result.status + "\", not \"" +
                         final_status + "\"");
    return result;
}

double UnpaintedRounds::count(const DrivenProgram::Press& press) {
    ++rounds_;
    if (!press.painted)
        ++unpainted_;
    return press.seconds;
}

void UnpaintedRounds::mark(Row& row) const {
    if (unpainted_ == 0)
        return;
    row.ours += "; " + std::to_string(unpainted_) + " of " + std::to_string(rounds_) +
                " rounds never showed their end";
    row.met = false;
}

}  // namespace si::bench
