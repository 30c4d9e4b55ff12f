#include "jobs/fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "jobs/path_rules.h"
#include "platform/sha256.h"

namespace si {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

constexpr int max_redirects = 10;
// libcurl builds each request in a buffer of 1 MiB; a URL up to this length leaves ample room
// for the rest of the request, also when it goes to a proxy.
constexpr std::size_t max_url_length = 1000 * 1000;
// Answers to one request: interim ones, a proxy's CONNECT answer and sign-in rounds. libcurl
// repeats a sign-in for as long as a proxy that closes each connection asks for it again.
constexpr int max_answers_per_request = 16;
// What a redirect's body may hold before the request is ended without reading the rest.
constexpr std::size_t redirect_body_limit = 64 * 1024;

// The temporary file of a download: a dot (hidden on POSIX), a fixed word, 16 random hex
// digits and an ending no installer has.
constexpr std::string_view temporary_prefix = ".si-download-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr int temporary_name_attempts = 16;

// libcurl hands the body over in pieces of at most this size...
constexpr long receive_buffer_size = 256 * 1024;
// ...and the file collects them into writes of this size. Measured on a Linux 6.18 VM with
// ext4, writing 1 GiB from memory after a sync: 64 KiB writes took 0.24-0.27 s, 256 KiB
// 0.20-0.26 s every time, 1 MiB 0.21-2.2 s (mostly slow on a busy machine, with no page
// reclaim, compaction or dirty-page throttling counted meanwhile). Dropping each finished
// file from the page cache (posix_fadvise DONTNEED) made it slower, 0.34-0.61 s. What still
// varies in a large download at this size varies as much with the body sent to /dev/null:
// the loopback transfer on a shared machine, not the writes.
constexpr std::size_t file_buffer_size = 256 * 1024;

// Opens a new file for writing; fails when the name exists. The descriptor is not inherited
// by installers started meanwhile. On Windows the name must reach the system as UTF-16,
// which only the wide-character call does.
std::FILE* create_file(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && !file)
        _close(fd);
    return file;
#else
    return std::fopen(path.c_str(), "wbxe");
#endif
}

// A new file of a fresh temporary name in `folder`, its path in `path`; null, with the
// system's error number in `error`, when none could be created.
std::string temporary_name(std::mt19937_64& random) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(temporary_prefix);
    std::uint64_t bits = random();
    for (int digit = 0; digit < 16; ++digit, bits >>= 4)
        name += hex[bits & 0x0F];
    name += temporary_suffix;
    return name;
}

FileHandle create_temporary_file(const std::filesystem::path& folder, std::mt19937_64& random,
                                 std::filesystem::path& path, int& error) {
    error = 0;
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        path = folder / temporary_name(random);
        errno = 0;
        FileHandle file(create_file(path));
        if (file)
            return file;
        error = errno;
        if (error != EEXIST)
            break;
    }
    return nullptr;
}

bool is_temporary_name(std::string_view name) {
    if (name.size() != temporary_prefix.size() + 16 + temporary_suffix.size() ||
        !name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix))
        return false;
    const std::string_view digits = name.substr(temporary_prefix.size(), 16);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string os_error_text(int error) {
    return std::generic_category().message(error);
}

std::string file_error(const char* what, const std::filesystem::path& path,
                       const std::string& reason) {
    return std::string(what) + " " + utf8_string(path) + ": " + reason;
}

std::string status_error(long status) {
    return "The server answered with HTTP status " + std::to_string(status);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never paired with curl_global_cleanup: job threads may still be inside a transfer
        // when the process exits.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw FetchError("libcurl could not be initialised");
    });
}

}  // namespace

struct Fetcher::Impl {
    FetchOptions options;
    CurlHandle curl;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::mt19937_64 random{std::random_device{}()};

    // The fetch in progress.
    const std::function<bool()>* cancelled = nullptr;
    std::filesystem::path destination;
    std::filesystem::path part_path;
    FileHandle file;
    std::vector<char> file_buffer;
    bool file_created = false;
    bool part_unnamed = false;  // the body's file has no name yet
    bool cancel_seen = false;
    std::string write_failure;

    // The request in progress: one hop of the fetch.
    // Whether the header of the answer being received has come to its end (the blank line).
    bool header_complete = false;
    int answers = 0;
    bool too_many_answers = false;
    std::string location;  // the Location header of the answer being received
    // The body of a redirect is not wanted: it is read and dropped, so the connection can
    // serve the next hop, up to a point; a longer one ends the request early.
    std::size_t redirect_body_bytes = 0;
    bool redirect_body_cut = false;
    long rejected_status = 0;
    std::chrono::steady_clock::time_point last_byte;
    curl_off_t last_received = 0;
    bool stalled = false;
    // What the body check sees, gathered as the body arrives.
    std::string first_bytes;
    std::optional<platform::Sha256> hash;
    std::string hash_failure;

    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(curl.get(), option, value);
        if (code != CURLE_OK)
            throw FetchError(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
    }

    // Where the system can, a body for a name that is free goes to a file without any name in
    // `folder`, which gets the final name once complete: one step fewer than a rename, and a
    // download that fails or is cancelled, or a program that is killed, leaves nothing. The
    // name is given through the descriptor's link in /proc, so only where /proc is there.
    bool create_unnamed_file(const std::filesystem::path& folder) {
#if defined(O_TMPFILE) && !defined(_WIN32)
        static const bool links_through_proc = ::access("/proc/self/fd", X_OK) == 0;
        struct stat st {};
        if (!links_through_proc || ::lstat(destination.c_str(), &st) == 0 || errno != ENOENT)
            return false;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;  // not on this file system: a named file instead
        file.reset(::fdopen(fd, "wb"));
        if (!file) {
            ::close(fd);
            return false;
        }
        return true;
#else
        (void)folder;
        return false;
#endif
    }

    // The body goes to a file without a name (see create_unnamed_file), else to a hidden
    // file of a fresh random name beside `destination`. That name is short whatever the final
    // name's length, cannot end in an installer's extension, and is created exclusively: a
    // file already there, the user's or anyone's, is never opened, and a link planted there
    // is never followed. The file is created only once a body is on its way, so a request
    // that fails earlier leaves the folder as it was.
    bool create_part_file() {
        const std::filesystem::path folder = destination.parent_path();
        int error = 0;
        if (create_unnamed_file(folder)) {
            part_unnamed = true;
        } else {
            file = create_temporary_file(folder, random, part_path, error);
        }
        if (!file) {
            write_failure = file_error("Cannot create a temporary file for", destination,
                                       error ? os_error_text(error) : "unknown error");
            return false;
        }
        file_created = true;
        file_buffer.resize(file_buffer_size);
        std::setvbuf(file.get(), file_buffer.data(), _IOFBF, file_buffer.size());
        return true;
    }

    // Called from inside libcurl, where no exception may pass: a check that throws counts
    // as a cancel.
    bool is_cancelled() noexcept {
        if (cancel_seen || !cancelled || !*cancelled)
            return cancel_seen;
        try {
            cancel_seen = (*cancelled)();
        } catch (...) {
            cancel_seen = true;
        }
        return cancel_seen;
    }

    long response_status() const {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // An answer that sends the client elsewhere. A 304 answers a conditional request, which
    // the fetcher never makes, so it is never followed.
    bool is_redirect(long status) const {
        return status >= 300 && status <= 399 && status != 304 && !location.empty();
    }

    std::size_t on_body(const char* data, std::size_t size) {
        last_byte = std::chrono::steady_clock::now();
        if (is_cancelled())
            return 0;
        if (!file_created) {
            const long status = response_status();
            if (is_redirect(status)) {
                redirect_body_bytes += size;
                if (redirect_body_bytes <= redirect_body_limit)
                    return size;
                redirect_body_cut = true;
                return 0;
            }
            if (!is_success_status(status)) {
                rejected_status = status;
                return 0;
            }
            if (!create_part_file())
                return 0;
        }
        if (size == 0)
            return 0;
        note_body(data, size);
        errno = 0;
        if (std::fwrite(data, 1, size, file.get()) != size) {
            const int error = errno;
            write_failure = file_error("Cannot write", destination,
                                       error ? os_error_text(error) : "write error");
            return 0;
        }
        return size;
    }

    // Keeps the body's first bytes and feeds the hash; inside libcurl, so it throws nothing.
    void note_body(const char* data, std::size_t size) noexcept {
        constexpr std::size_t kept = 8;
        if (first_bytes.size() < kept)
            first_bytes.append(data, std::min(size, kept - first_bytes.size()));
        if (hash) {
            try {
                hash->update(data, size);
            } catch (const std::exception& e) {
                hash_failure = e.what();
                hash.reset();
            }
        }
    }

    // The facts of the complete body for `check`; throws FetchError when they cannot be had.
    ReceivedBody received_body(const BodyCheck& check) {
        ReceivedBody body;
        body.first_bytes = first_bytes;
        char* content_type = nullptr;
        if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type != nullptr)
            body.content_type = content_type;
        if (check.sha256) {
            if (!hash)
                throw FetchError("Cannot compute the download's SHA-256: " + hash_failure);
            try {
                body.sha256 = hash->hex_digest();
            } catch (const std::exception& e) {
                throw FetchError(std::string("Cannot compute the download's SHA-256: ") + e.what());
            }
        }
        return body;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Impl*>(self)->on_body(data, size * count);
    }

    // Each header line of each answer (also of a proxy's CONNECT answer): a status line
    // starts an answer's header and the blank line ends it.
    // Returns false to end the request.
    bool on_header_line(std::string_view line) {
        last_byte = std::chrono::steady_clock::now();
        if (line.starts_with("HTTP/")) {
            if (++answers > max_answers_per_request) {
                too_many_answers = true;
                return false;
            }
            header_complete = false;
            location.clear();
        } else if (line == "\r\n" || line == "\n") {
            header_complete = true;
        } else if (starts_with_ignoring_case(line, "location:")) {
            location = trimmed(line.substr(9));
        }
        return true;
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) {
        const bool go_on =
            static_cast<Impl*>(self)->on_header_line(std::string_view(data, size * count));
        return go_on ? size * count : 0;
    }

    // Called about once a second even while nothing arrives, which is what the stall limit
    // needs: a transfer fails when no byte at all has come for that long, however slowly
    // the bytes before came.
    int on_progress(curl_off_t received) noexcept {
        if (is_cancelled())
            return 1;
        const auto now = std::chrono::steady_clock::now();
        if (received != last_received) {
            last_received = received;
            last_byte = now;
        }
        if (options.stall_timeout_seconds > 0 &&
            now - last_byte >= std::chrono::seconds(options.stall_timeout_seconds)) {
            stalled = true;
            return 1;
        }
        return 0;
    }

    static int progress_callback(void* self, curl_off_t, curl_off_t received, curl_off_t,
                                 curl_off_t) {
        return static_cast<Impl*>(self)->on_progress(received);
    }

    // libcurl's description of `code`, with the error buffer's detail when it adds any, on
    // one line.
    std::string curl_error_text(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        std::string detail(error_buffer);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        for (char& c : detail) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        if (!detail.empty() && detail != text)
            text += ": " + detail;
        return text;
    }

    // The system's proxy for this hop. Proxies that want the user's Windows sign-in answer
    // 407; Negotiate and NTLM then sign in as the current user (the empty name and password).
    void choose_proxy(const std::string& url) {
        std::optional<std::string> proxy;
        if (options.proxy_for)
            proxy = options.proxy_for(url);
        // NULL hands the choice back to libcurl's environment variables.
        set(CURLOPT_PROXY, proxy ? proxy->c_str() : static_cast<const char*>(nullptr));
        const bool system_proxy = proxy && !proxy->empty();
        // A libcurl built without both methods refuses them; the proxy then gets no sign-in.
        const bool sign_in =
            system_proxy && curl_easy_setopt(curl.get(), CURLOPT_PROXYAUTH,
                                             CURLAUTH_NEGOTIATE | CURLAUTH_NTLM) == CURLE_OK;
        if (!sign_in)
            set(CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
        set(CURLOPT_PROXYUSERPWD, sign_in ? ":" : static_cast<const char*>(nullptr));
    }

    // Sends one request and receives its answer: a body of status 200-299 into the
    // temporary file, a redirect's body nowhere. Returns whether the answer is a redirect.
    bool request(const std::string& url) {
        header_complete = false;
        answers = 0;
        too_many_answers = false;
        location.clear();
        redirect_body_bytes = 0;
        redirect_body_cut = false;
        rejected_status = 0;
        last_byte = std::chrono::steady_clock::now();
        last_received = 0;
        stalled = false;
        error_buffer[0] = '\0';

        set(CURLOPT_URL, url.c_str());
        choose_proxy(url);
        const CURLcode code = curl_easy_perform(curl.get());
        if (cancel_seen)
            throw FetchError("The download was cancelled");
        if (stalled)
            throw FetchError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                             ": nothing arrived for " +
                             std::to_string(options.stall_timeout_seconds) +
                             (options.stall_timeout_seconds == 1 ? " second" : " seconds"));
        if (!write_failure.empty())
            throw FetchError(write_failure);
        if (rejected_status != 0)
            throw FetchError(status_error(rejected_status));
        if (too_many_answers)
            throw FetchError(status_error(response_status()) + " " +
                             std::to_string(max_answers_per_request) +
                             " times to one request, and no final answer came");
        if (redirect_body_cut)
            return true;
        // libcurl keeps each header line in a buffer of limited size and reports a longer
        // line as running out of memory, which is true of the buffer only. The request must
        // have gone out for an answer to exist.
        if (code == CURLE_OUT_OF_MEMORY && request_sent() && !header_complete)
            throw FetchError(curl_error_text(code) +
                             ": the server's answer has a header line longer than libcurl "
                             "accepts");
        if (code != CURLE_OK)
            throw FetchError(curl_error_text(code));
        // A connection closed inside the header ends the transfer without an error, as if
        // the answer were complete; its body, if any, has not begun.
        if (!header_complete)
            throw FetchError(
                "The server closed the connection before the end of its answer's header");
        return is_redirect(response_status());
    }

    bool request_sent() const {
        long bytes = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_REQUEST_SIZE, &bytes);
        return bytes > 0;
    }

    // Where the answer just received sends the client: its Location, resolved against the
    // URL it answered. Any scheme is accepted here; the next request refuses all but http
    // and https, with libcurl's message.
    std::string redirect_target() const {
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        CurlUrl url(curl_url());
        if (!url)
            throw FetchError("libcurl could not create a URL handle");
        CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, effective ? effective : "", 0);
        if (code == CURLUE_OK)
            code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
        char* target = nullptr;
        if (code == CURLUE_OK)
            code = curl_url_get(url.get(), CURLUPART_URL, &target, 0);
        if (code != CURLUE_OK)
            throw FetchError("The server redirected to \"" +
                             (location.size() > 200 ? location.substr(0, 200) + "..." : location) +
                             "\", which is not a valid URL: " + curl_url_strerror(code));
        std::string text(target);
        curl_free(target);
        return text;
    }

    // Closes the temporary file and checks that everything reached it: a full disk often
    // shows only when the last buffer is flushed.
    void close_part_file() {
        std::FILE* raw = file.release();
        errno = 0;
        const bool flushed = std::fflush(raw) == 0;
        int error = errno;
        const bool closed = std::fclose(raw) == 0;
        if (!closed && flushed)
            error = errno;
        if (!flushed || !closed)
            throw FetchError(file_error("Cannot write", destination,
                                        error ? os_error_text(error) : "write error"));
    }

    void discard_part_file() {
        file.reset();
        if (file_created && !part_unnamed) {
            std::error_code ec;
            std::filesystem::remove(part_path, ec);
        }
    }

    // Gives the complete body its final name, replacing an older file of that name in one
    // step. `before_naming` runs once the file is closed and complete; what it throws leaves
    // the body without a name.
    void save_part_file(const std::function<void()>& before_naming) {
#if defined(O_TMPFILE) && !defined(_WIN32)
        if (part_unnamed) {
            // The close reports a write that failed late, so it comes first; a duplicate of the
            // descriptor keeps the file until it has its name.
            const int fd = ::fcntl(::fileno(file.get()), F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                throw FetchError(file_error("Cannot save", destination, os_error_text(errno)));
            try {
                close_part_file();
                before_naming();
            } catch (...) {
                ::close(fd);
                throw;
            }
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            int error = 0;
            if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, destination.c_str(),
                         AT_SYMLINK_FOLLOW) != 0) {
                error = errno;
                // A file took the name meanwhile: it is replaced like an older file.
                if (error == EEXIST)
                    error = link_and_replace(link);
            }
            ::close(fd);
            if (error != 0)
                throw FetchError(file_error("Cannot save", destination, os_error_text(error)));
            return;
        }
#endif
        close_part_file();
        before_naming();
        std::error_code ec;
        std::filesystem::rename(part_path, destination, ec);
        if (ec)
            throw FetchError(file_error("Cannot save", destination, ec.message()));
    }

#if defined(O_TMPFILE) && !defined(_WIN32)
    // Names the unnamed file `link` leads to with a fresh temporary name, then renames it over
    // `destination`. Returns 0, or the error number; a temporary left then is removed with the
    // fetch's other leftovers.
    int link_and_replace(const std::string& link) {
        const std::filesystem::path folder = destination.parent_path();
        for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
            const std::filesystem::path name = folder / temporary_name(random);
            if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    continue;
                return errno;
            }
            part_path = name;
            part_unnamed = false;
            return ::rename(part_path.c_str(), destination.c_str()) == 0 ? 0 : errno;
        }
        return EEXIST;
    }
#endif

    void fetch(const std::string& url, const std::filesystem::path& destination_path,
               const std::function<bool()>& cancelled_fn, const BodyCheck& check) {
        cancelled = &cancelled_fn;
        destination = destination_path;
        part_path.clear();
        file.reset();
        file_created = false;
        part_unnamed = false;
        cancel_seen = false;
        write_failure.clear();
        first_bytes.clear();
        hash.reset();
        hash_failure.clear();

        try {
            if (is_cancelled())
                throw FetchError("The download was cancelled");
            // libcurl builds the request in a buffer of limited size and reports a longer
            // one as running out of memory, before anything is sent.
            if (url.size() > max_url_length)
                throw FetchError("The URL is too long: " + std::to_string(url.size()) +
                                 " bytes, at most " + std::to_string(max_url_length) +
                                 " can be sent");
            if (check.sha256) {
                try {
                    hash.emplace();
                } catch (const std::exception& e) {
                    throw FetchError(std::string("Cannot compute the download's SHA-256: ") +
                                     e.what());
                }
            }
            // Redirects are followed here rather than by libcurl, so that the system's proxy
            // is chosen for each URL on the way.
            std::string hop = url;
            for (int redirects = 0; request(hop); ++redirects) {
                if (redirects == max_redirects)
                    throw FetchError(std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) +
                                     ": Maximum (" + std::to_string(max_redirects) +
                                     ") redirects followed");
                hop = redirect_target();
            }

            // A 204, a 304 or a redirect without a target has no body, so only here does
            // its status show.
            const long status = response_status();
            if (!is_success_status(status))
                throw FetchError(status_error(status));
            if (!file_created && !create_part_file())
                throw FetchError(write_failure);
            save_part_file([&] {
                if (check.accept)
                    check.accept(received_body(check));
            });
        } catch (...) {
            discard_part_file();
            cancelled = nullptr;
            throw;
        }
        cancelled = nullptr;
    }
};

Fetcher::Fetcher(FetchOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    impl_->curl.reset(curl_easy_init());
    if (!impl_->curl)
        throw FetchError("libcurl could not create a transfer handle");

    Impl& d = *impl_;
    // Set once for the handle's life; each fetch sets only its URL and proxy, so the
    // connection to a server stays open from one fetch to the next.
    d.set(CURLOPT_ERRORBUFFER, d.error_buffer);
    d.set(CURLOPT_NOSIGNAL, 1L);
    d.set(CURLOPT_PROTOCOLS_STR, "http,https");
    d.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    d.set(CURLOPT_FOLLOWLOCATION, 0L);
    d.set(CURLOPT_SSL_VERIFYPEER, 1L);
    d.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d.options.ca_file.empty())
        d.set(CURLOPT_CAINFO, d.options.ca_file.c_str());
    if (d.options.connect_timeout_seconds > 0)
        d.set(CURLOPT_CONNECTTIMEOUT, d.options.connect_timeout_seconds);
#ifdef _WIN32
    // Schannel fails every HTTPS download where the revocation servers cannot be reached;
    // like the signature check, the fetcher accepts "revocation unknown" but never "revoked".
    d.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    d.set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    d.set(CURLOPT_WRITEFUNCTION, &Impl::write_callback);
    d.set(CURLOPT_WRITEDATA, static_cast<void*>(&d));
    d.set(CURLOPT_HEADERFUNCTION, &Impl::header_callback);
    d.set(CURLOPT_HEADERDATA, static_cast<void*>(&d));
    d.set(CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback);
    d.set(CURLOPT_XFERINFODATA, static_cast<void*>(&d));
    d.set(CURLOPT_NOPROGRESS, 0L);
}

Fetcher::~Fetcher() = default;

void Fetcher::remove_stale_temporary_files(const std::filesystem::path& folder,
                                           std::chrono::hours age) {
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::directory_iterator entries(folder, ec);
    for (auto it = entries; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!is_temporary_name(utf8_string(path.filename())))
            continue;
        std::error_code entry_ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, entry_ec)))
            continue;
        const auto written = std::filesystem::last_write_time(path, entry_ec);
        if (!entry_ec && now - written > age)
            std::filesystem::remove(path, entry_ec);
    }
}

void save_file_atomically(const std::filesystem::path& destination, std::string_view content) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path temporary;
    int error = 0;
    FileHandle file = create_temporary_file(destination.parent_path(), random, temporary, error);
    if (!file)
        throw FetchError(file_error("Cannot create a temporary file for", destination,
                                    error ? os_error_text(error) : "unknown error"));
    std::error_code ec;
    errno = 0;
    bool written = std::fwrite(content.data(), 1, content.size(), file.get()) == content.size();
    written = std::fflush(file.get()) == 0 && written;
    error = errno;
    written = std::fclose(file.release()) == 0 && written;
    if (!written) {
        if (error == 0)
            error = errno;
        std::filesystem::remove(temporary, ec);
        throw FetchError(
            file_error("Cannot write", destination, error ? os_error_text(error) : "write error"));
    }
    std::filesystem::rename(temporary, destination, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw FetchError(file_error("Cannot save", destination, ec.message()));
    }
}

void Fetcher::fetch(const std::string& url, const std::filesystem::path& destination,
                    const std::function<bool()>& cancelled, const BodyCheck& check) {
    impl_->fetch(url, destination, cancelled, check);
}

}  // namespace si
