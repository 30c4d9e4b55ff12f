#include "jobs/fetcher.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "jobs/path_rules.h"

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

// libcurl hands the body over in pieces of at most this size...
constexpr long receive_buffer_size = 256 * 1024;
// ...and the file collects them into writes of this size. Larger writes are no faster, and on
// Linux writes of 512 KiB and more are at times several times slower: the page cache then
// takes the file's memory in large blocks, which the kernel may first have to assemble.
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

    // The fetch in progress.
    const std::function<bool()>* cancelled = nullptr;
    std::filesystem::path part_path;
    FileHandle file;
    std::vector<char> file_buffer;
    bool file_created = false;
    bool cancel_seen = false;
    // Whether the header of the answer being received has come to its end (the blank line).
    bool header_complete = false;
    long rejected_status = 0;
    std::string write_failure;

    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(curl.get(), option, value);
        if (code != CURLE_OK)
            throw FetchError(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
    }

    // The file is created only once a body is on its way, so a request that fails earlier
    // leaves the folder as it was. The name must be new (fetch() has removed any stale file
    // of that name), so a link planted there is never followed.
    bool create_part_file() {
        errno = 0;
        file.reset(create_file(part_path));
        if (!file) {
            const int error = errno;
            write_failure = file_error("Cannot create", part_path,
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

    std::size_t on_body(const char* data, std::size_t size) {
        if (is_cancelled())
            return 0;
        if (!file_created) {
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (!is_success_status(status)) {
                rejected_status = status;
                return 0;
            }
            if (!create_part_file())
                return 0;
        }
        if (size == 0)
            return 0;
        errno = 0;
        if (std::fwrite(data, 1, size, file.get()) != size) {
            const int error = errno;
            write_failure =
                file_error("Cannot write", part_path, error ? os_error_text(error) : "write error");
            return 0;
        }
        return size;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Impl*>(self)->on_body(data, size * count);
    }

    // Each header line of each answer (also of redirects and of a proxy's CONNECT answer):
    // a status line starts an answer's header and the blank line ends it.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) {
        Impl& d = *static_cast<Impl*>(self);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/"))
            d.header_complete = false;
        else if (line == "\r\n" || line == "\n")
            d.header_complete = true;
        return size * count;
    }

    static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl*>(self)->is_cancelled() ? 1 : 0;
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
            throw FetchError(file_error("Cannot write", part_path,
                                        error ? os_error_text(error) : "write error"));
    }

    void discard_part_file() {
        file.reset();
        if (file_created) {
            std::error_code ec;
            std::filesystem::remove(part_path, ec);
        }
    }

    void fetch(const std::string& url, const std::filesystem::path& destination,
               const std::function<bool()>& cancelled_fn) {
        cancelled = &cancelled_fn;
        part_path = destination;
        part_path += ".part";
        file.reset();
        file_created = false;
        cancel_seen = false;
        header_complete = false;
        rejected_status = 0;
        write_failure.clear();
        error_buffer[0] = '\0';

        try {
            // A temporary file left by an earlier run that ended abruptly goes in any case.
            std::error_code stale;
            std::filesystem::remove(part_path, stale);
            if (is_cancelled())
                throw FetchError("The download was cancelled");
            set(CURLOPT_URL, url.c_str());
            std::optional<std::string> proxy;
            if (options.proxy_for)
                proxy = options.proxy_for(url);
            // NULL hands the choice back to libcurl's environment variables.
            set(CURLOPT_PROXY, proxy ? proxy->c_str() : static_cast<const char*>(nullptr));

            const CURLcode code = curl_easy_perform(curl.get());
            if (cancel_seen)
                throw FetchError("The download was cancelled");
            if (!write_failure.empty())
                throw FetchError(write_failure);
            if (rejected_status != 0)
                throw FetchError(status_error(rejected_status));
            // libcurl keeps each header line in a buffer of limited size and reports a longer
            // line as running out of memory, which is true of the buffer only.
            if (code == CURLE_OUT_OF_MEMORY && !header_complete)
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

            // A 204, a 304 or a redirect without a target has no body, so only here does
            // its status show.
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (!is_success_status(status))
                throw FetchError(status_error(status));
            if (!file_created && !create_part_file())
                throw FetchError(write_failure);
            close_part_file();

            std::error_code ec;
            std::filesystem::rename(part_path, destination, ec);
            if (ec)
                throw FetchError(file_error("Cannot save", destination, ec.message()));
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
    d.set(CURLOPT_FOLLOWLOCATION, 1L);
    d.set(CURLOPT_MAXREDIRS, 10L);
    d.set(CURLOPT_SSL_VERIFYPEER, 1L);
    d.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d.options.ca_file.empty())
        d.set(CURLOPT_CAINFO, d.options.ca_file.c_str());
    if (d.options.connect_timeout_seconds > 0)
        d.set(CURLOPT_CONNECTTIMEOUT, d.options.connect_timeout_seconds);
    if (d.options.stall_timeout_seconds > 0) {
        d.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        d.set(CURLOPT_LOW_SPEED_TIME, d.options.stall_timeout_seconds);
    }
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

void Fetcher::fetch(const std::string& url, const std::filesystem::path& destination,
                    const std::function<bool()>& cancelled) {
    impl_->fetch(url, destination, cancelled);
}

}  // namespace si
