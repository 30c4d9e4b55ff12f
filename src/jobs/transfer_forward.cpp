// The program's transfer functions on Linux: each goes through the module beside the
// executable, loaded by the first that is called.
#include "jobs/transfer_module.h"
#include "platform/base_dir.h"

namespace si {
namespace {

const TransferFunctions& transfer() {
    return open_transfer_module(platform::executable_dir() / transfer_module_name);
}

}  // namespace

void prepare_transfer() {
    transfer();
}

struct Fetcher::Impl {
    const TransferFunctions& functions;
    void* fetcher;
};

Fetcher::Fetcher(FetchOptions options) {
    const TransferFunctions& functions = transfer();
    impl_.reset(new Impl{functions, functions.make_fetcher(options)});
}

Fetcher::~Fetcher() {
    impl_->functions.delete_fetcher(impl_->fetcher);
}

void Fetcher::fetch(const std::string& url, const std::filesystem::path& destination,
                    const std::function<bool()>& cancelled, const BodyCheck& check) {
    impl_->functions.fetch(impl_->fetcher, url, destination, cancelled, check);
}

void Fetcher::remove_stale_temporary_files(const std::filesystem::path& folder,
                                           std::chrono::hours age) {
    transfer().remove_stale_temporary_files(folder, age);
}

void save_file_atomically(const std::filesystem::path& destination, std::string_view content) {
    transfer().save_file_atomically(destination, content);
}

void extract_zip(const platform::FileHold& archive, const std::filesystem::path& folder,
                 const ExtractOptions& options) {
    transfer().extract_zip(archive, folder, options);
}

}  // namespace si
