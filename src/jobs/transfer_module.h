#pragma once

// The jobs' transfer functions: fetching URLs and unpacking ZIP archives, the only code that
// needs libcurl, libarchive and libcrypto. On Linux the program carries them in a module
// beside the executable and loads it on the job thread when a job first needs it, so that
// starting the program maps none of those libraries and the ~30 they pull in. Everything
// else (tests, benchmarks, the Windows program) links them directly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "jobs/archive.h"
#include "jobs/fetcher.h"
#include "jobs/job.h"
#include "platform/file_hold.h"

namespace si {

// Thrown when the transfer functions cannot be had; what() is the whole message.
class TransferUnavailable : public JobUnavailable {
  public:
    using JobUnavailable::JobUnavailable;
};

// Makes the transfer functions ready for the job thread that calls it; called before a job's
// first item that needs them. Throws TransferUnavailable ("Cannot load <path>: <reason>").
// Linked directly, there is nothing to do.
void prepare_transfer();

// The module's table. A fetcher is the module's own object, seen here only as a pointer.
struct TransferFunctions {
    static constexpr int current_version = 1;
    int version;
    std::size_t size;  // sizeof(TransferFunctions) as the module was built
    void* (*make_fetcher)(const FetchOptions& options);
    void (*delete_fetcher)(void* fetcher);
    void (*fetch)(void* fetcher, const std::string& url, const std::filesystem::path& destination,
                  const std::function<bool()>& cancelled, const BodyCheck& check);
    void (*remove_stale_temporary_files)(const std::filesystem::path& folder,
                                         std::chrono::hours age);
    void (*save_file_atomically)(const std::filesystem::path& destination,
                                 std::string_view content);
    void (*extract_zip)(const platform::FileHold& archive, const std::filesystem::path& folder,
                        const ExtractOptions& options);
};

// The module's one exported function.
inline constexpr char transfer_entry_name[] = "si_transfer_functions";
using TransferEntry = const TransferFunctions* (*)();

// The module's file name, beside the executable.
inline constexpr char transfer_module_name[] = "setup-installers-transfer.so";

// Loads the module at `path` (once per path; it stays loaded) and returns its table. Throws
// TransferUnavailable when it cannot be loaded, lacks its entry or is of another version.
const TransferFunctions& open_transfer_module(const std::filesystem::path& path);

}  // namespace si
