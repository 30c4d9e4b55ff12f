// The entry of the transfer module: its table over the directly built transfer functions.
#include "jobs/transfer_module.h"

namespace si {
namespace {

void* make_fetcher(const FetchOptions& options) {
    return new Fetcher(options);
}

void delete_fetcher(void* fetcher) {
    delete static_cast<Fetcher*>(fetcher);
}

void fetch(void* fetcher, const std::string& url, const std::filesystem::path& destination,
           const std::function<bool()>& cancelled, const BodyCheck& check) {
    static_cast<Fetcher*>(fetcher)->fetch(url, destination, cancelled, check);
}

void extract(const platform::FileHold& archive, const std::filesystem::path& folder,
             const ExtractOptions& options) {
    extract_zip(archive, folder, options);
}

void save(const std::filesystem::path& destination, std::string_view content) {
    save_file_atomically(destination, content);
}

constexpr TransferFunctions functions{
    TransferFunctions::current_version,
    sizeof(TransferFunctions),
    make_fetcher,
    delete_fetcher,
    fetch,
    Fetcher::remove_stale_temporary_files,
    save,
    extract,
};

}  // namespace
}  // namespace si

extern "C" __attribute__((visibility("default"))) const si::TransferFunctions*
si_transfer_functions() {
    return &si::functions;
}
