// Loading the transfer module (Linux).
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "jobs/transfer_module.h"

namespace si {
namespace {

// dlerror()'s text, without the file name it usually begins with.
std::string load_error(const std::filesystem::path& path, const char* fallback) {
    const char* text = ::dlerror();
    std::string reason = text ? text : fallback;
    const std::string named = path.string() + ": ";
    if (reason.starts_with(named))
        reason.erase(0, named.size());
    return reason;
}

}  // namespace

const TransferFunctions& open_transfer_module(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, const TransferFunctions*> opened;
    std::lock_guard lock(mutex);
    if (const auto found = opened.find(path); found != opened.end())
        return *found->second;

    const std::string prefix = "Cannot load " + path.string() + ": ";
    // Never closed: fetchers and callbacks of the module may outlive any one job.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw TransferUnavailable(prefix + load_error(path, "unknown error"));
    auto entry = reinterpret_cast<TransferEntry>(::dlsym(handle, transfer_entry_name));
    if (!entry)
        throw TransferUnavailable(prefix + load_error(path, "no entry"));
    const TransferFunctions* functions = entry();
    if (!functions || functions->version != TransferFunctions::current_version ||
        functions->size != sizeof(TransferFunctions)) {
        throw TransferUnavailable(prefix + "it was built for another version of the program");
    }
    opened.emplace(path, functions);
    return *functions;
}

}  // namespace si
