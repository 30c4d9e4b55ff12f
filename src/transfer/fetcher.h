#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace si {

// Thrown when a fetch fails; what() is the URL client's own description of the failure.
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FetchOptions {
    // PEM bundle of trusted CAs; empty means the system's store.
    std::string ca_file;
    long connect_timeout_seconds = 30;
    // A transfer in which no byte arrives for this long fails.
    long stall_timeout_seconds = 60;
    // The system's proxy for a URL (see platform/proxy.h); unset means none beyond libcurl's
    // own environment variables.
    std::function<std::optional<std::string>(const std::string& url)> proxy_for;
};

// What a complete body showed, for the checks it must pass before it gets its final name.
struct ReceivedBody {
    std::string first_bytes;   // its first bytes, at most 8 (fewer when the body is shorter)
    std::string content_type;  // the answer's Content-Type as sent; empty when it had none
    std::string sha256;        // 64 lower-case hex digits, when asked for; otherwise empty
    std::uint64_t size = 0;
};

struct BodyCheck {
    // Whether to compute the body's SHA-256 while it arrives.
    bool sha256 = false;
    // Called once the body is complete on disk, before it takes its final name. An exception
    // it throws fails the fetch as any failure does: no file is saved, and an earlier
    // complete file stays.
    std::function<void(const ReceivedBody&)> accept;
};

// Fetches URLs into files over one libcurl easy handle, so that sequential fetches from one
// server reuse their connection. Not thread-safe: one Fetcher per job thread.
class Fetcher {
  public:
    explicit Fetcher(FetchOptions options = {});
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // GETs `url` (http or https only, also after redirects, at most 10 redirects) and saves
    // the body as `name` in `folder`. Redirects are followed one by one, and `proxy_for` is
    // asked for each URL on the way. The body is written as it arrives into a new file of the
    // folder's (see platform/files.h), which takes the name, replacing an older file of it,
    // only when the transfer is complete and `check` has judged it; so a failed or cancelled
    // fetch leaves no partial file, an earlier complete file stays as it was, and no other file
    // in the folder is touched. A final status outside 200-299 fails before any file is
    // created. `cancelled` is polled during the transfer; when it returns true the transfer is
    // aborted and FetchError thrown.
    void fetch(const std::string& url, const platform::Folder& folder, const std::string& name,
               const std::function<bool()>& cancelled = {}, const BodyCheck& check = {});
    // The same into `destination`, in the folder it names.
    void fetch(const std::string& url, const std::filesystem::path& destination,
               const std::function<bool()>& cancelled = {}, const BodyCheck& check = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace si
