#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
    // the body as `destination`. Redirects are followed one by one, and `proxy_for` is asked
    // for each URL on the way. The body is written as it arrives into a new hidden file of a
    // random name beside `destination` and renamed onto `destination` only when the transfer
    // is complete, so a failed or cancelled fetch leaves no partial file, an earlier complete
    // file stays as it was, and no other file in the folder is touched. A final status
    // outside 200-299 fails before any file is created. `cancelled` is polled during the
    // transfer; when it returns true the transfer is aborted and FetchError thrown. `check`
    // judges the complete body before it is saved.
    void fetch(const std::string& url, const std::filesystem::path& destination,
               const std::function<bool()>& cancelled = {}, const BodyCheck& check = {});

    // Removes from `folder` the temporary files that fetches cut short by the end of the
    // program left behind: regular files of the fetcher's own temporary names, last written
    // longer than `age` ago (a fetch still running writes far more often). Anything else,
    // links and folders of such names included, stays. Failures are ignored.
    static void remove_stale_temporary_files(const std::filesystem::path& folder,
                                             std::chrono::hours age = std::chrono::hours(24));

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Saves `content` as `destination` the way a fetch saves a body: into a new hidden file of
// the fetcher's temporary names beside it, renamed onto `destination` once complete. So the
// name never shows a partial file, and what a program ended meanwhile leaves is swept as
// remove_stale_temporary_files sweeps a fetch's. Throws FetchError, and leaves nothing of
// itself then; an earlier file of the name stays.
void save_file_atomically(const std::filesystem::path& destination, std::string_view content);

}  // namespace si
