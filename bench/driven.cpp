#include "driven.h"

#include <cstdlib>
#include <sstream>

#include "bench_common.h"
#include "jobs/transfer_module.h"

namespace si::bench {

namespace fs = std::filesystem;

DrivenProgram::DrivenProgram(const fs::path& folder, const std::string& catalogue_json)
    : folder_(folder) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "data");
    fs::copy_file(SI_BENCH_DRIVEN_PROGRAM, folder_ / "setup-installers");
#ifdef SI_BENCH_TRANSFER_MODULE
    fs::copy_file(SI_BENCH_TRANSFER_MODULE, folder_ / transfer_module_name);
#endif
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
    line >> result.seconds >> result.idle_kib >> result.peak_kib >> result.gap_p99_ms >>
        result.gap_max_ms;
    std::getline(line >> std::ws, result.status);
    if (result.status != final_status)
        throw BenchError("the " + action + " job ended with \"" + result.status + "\", not \"" +
                         final_status + "\"");
    return result;
}

}  // namespace si::bench
