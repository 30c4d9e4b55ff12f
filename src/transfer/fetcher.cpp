#include "transfer/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/text.h"
#include "transfer/body_file.h"
#include "transfer/path_rules.h"

namespace si {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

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

// The largest piece libcurl hands the body over in (see BodyFile).
constexpr long receive_buffer_size = 256 * 1024;

std::string status_error(long status) {
    return "the server answered with HTTP status " + std::to_string(status);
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
    std::vector<char> file_buffer;  // reused by every fetch

    // One fetch: where the body goes, and whether the user has cancelled it.
    struct Fetch {
        Fetch(const platform::Folder& folder, const std::string& name, bool hash,
              std::vector<char>& buffer, const std::function<bool()>& cancelled)
            : body(folder, name, hash, buffer), cancelled(cancelled) {}
        BodyFile body;
        const std::function<bool()>& cancelled;
        bool cancel_seen = false;
    };
    // One request of a fetch: one hop.
    struct Answer {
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
        std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
        curl_off_t last_received = 0;
        bool stalled = false;
    };
    std::optional<Fetch> current_;  // made afresh for each fetch
    Answer answer_;                 // made afresh for each request

    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(curl.get(), option, value);
        if (code != CURLE_OK)
            throw FetchError(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
    }

    // Called from inside libcurl, where no exception may pass: a check that throws counts
    // as a cancel.
    bool is_cancelled() noexcept {
        Fetch& f = *current_;
        if (f.cancel_seen || !f.cancelled)
            return f.cancel_seen;
        try {
            f.cancel_seen = f.cancelled();
        } catch (...) {
            f.cancel_seen = true;
        }
        return f.cancel_seen;
    }

    long response_status() const {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // An answer that sends the client elsewhere. A 304 answers a conditional request, which
    // the fetcher never makes, so it is never followed.
    bool is_redirect(long status) const {
        return status >= 300 && status <= 399 && status != 304 && !answer_.location.empty();
    }

    std::size_t on_body(const char* data, std::size_t size) {
        answer_.last_byte = std::chrono::steady_clock::now();
        if (is_cancelled())
            return 0;
        BodyFile& body = current_->body;
        if (!body.started()) {
            const long status = response_status();
            if (is_redirect(status)) {
                answer_.redirect_body_bytes += size;
                if (answer_.redirect_body_bytes <= redirect_body_limit)
                    return size;
                answer_.redirect_body_cut = true;
                return 0;
            }
            if (!is_success_status(status)) {
                answer_.rejected_status = status;
                return 0;
            }
            if (!body.start())
                return 0;
        }
        if (size == 0 || !body.append(data, size))
            return 0;
        return size;
    }

    std::string content_type() const {
        char* type = nullptr;
        if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            return type;
        return {};
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Impl*>(self)->on_body(data, size * count);
    }

    // Each header line of each answer (also of a proxy's CONNECT answer): a status line
    // starts an answer's header and the blank line ends it.
    // Returns false to end the request.
    bool on_header_line(std::string_view line) {
        Answer& a = answer_;
        a.last_byte = std::chrono::steady_clock::now();
        if (line.starts_with("HTTP/")) {
            if (++a.answers > max_answers_per_request) {
                a.too_many_answers = true;
                return false;
            }
            a.header_complete = false;
            a.location.clear();
        } else if (line == "\r\n" || line == "\n") {
            a.header_complete = true;
        } else if (starts_with_ignoring_case(line, "location:")) {
            a.location = std::string(trim_space(line.substr(9)));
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
        Answer& a = answer_;
        const auto now = std::chrono::steady_clock::now();
        if (received != a.last_received) {
            a.last_received = received;
            a.last_byte = now;
        }
        if (options.stall_timeout_seconds > 0 &&
            now - a.last_byte >= std::chrono::seconds(options.stall_timeout_seconds)) {
            a.stalled = true;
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

    // Sends one request and receives its answer: a body of status 200-299 into the body's
    // file, a redirect's body nowhere. Returns whether the answer is a redirect.
    bool request(const std::string& url) {
        answer_ = Answer{};
        error_buffer[0] = '\0';
        set(CURLOPT_URL, url.c_str());
        choose_proxy(url);
        const CURLcode code = curl_easy_perform(curl.get());
        const Answer& a = answer_;
        if (current_->cancel_seen)
            throw FetchError("the download was cancelled");
        if (a.stalled)
            throw FetchError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                             ": nothing arrived for " +
                             std::to_string(options.stall_timeout_seconds) +
                             (options.stall_timeout_seconds == 1 ? " second" : " seconds"));
        if (!current_->body.failure().empty())
            throw FetchError(current_->body.failure());
        if (a.rejected_status != 0)
            throw FetchError(status_error(a.rejected_status));
        if (a.too_many_answers)
            throw FetchError(status_error(response_status()) + " " +
                             std::to_string(max_answers_per_request) +
                             " times to one request, and no final answer came");
        if (a.redirect_body_cut)
            return true;
        // libcurl keeps each header line in a buffer of limited size and reports a longer
        // line as running out of memory, which is true of the buffer only. The request must
        // have gone out for an answer to exist.
        if (code == CURLE_OUT_OF_MEMORY && request_sent() && !a.header_complete)
            throw FetchError(curl_error_text(code) +
                             ": the server's answer has a header line longer than libcurl "
                             "accepts");
        if (code != CURLE_OK)
            throw FetchError(curl_error_text(code));
        // A connection closed inside the header ends the transfer without an error, as if
        // the answer were complete; its body, if any, has not begun.
        if (!a.header_complete)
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
        const std::string& location = answer_.location;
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
            throw FetchError("the server redirected to \"" +
                             (location.size() > 200 ? location.substr(0, 200) + "..." : location) +
                             "\", which is not a valid URL: " + curl_url_strerror(code));
        std::string text(target);
        curl_free(target);
        return text;
    }

    // Gives the complete body its name, once `check` has judged it.
    void save(const BodyCheck& check) {
        BodyFile& body = current_->body;
        if ((!body.started() && !body.start()) || !body.flush())
            throw FetchError(body.failure());
        if (check.accept)
            check.accept(body.received(content_type()));
        body.commit();
    }

    void fetch(const std::string& url, const platform::Folder& folder, const std::string& name,
               const std::function<bool()>& cancelled, const BodyCheck& check) {
        current_.emplace(folder, name, check.sha256, file_buffer, cancelled);
        try {
            if (is_cancelled())
                throw FetchError("the download was cancelled");
            // libcurl builds the request in a buffer of limited size and reports a longer
            // one as running out of memory, before anything is sent.
            if (url.size() > max_url_length)
                throw FetchError("the URL is too long: " + std::to_string(url.size()) +
                                 " bytes, at most " + std::to_string(max_url_length) +
                                 " can be sent");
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
            save(check);
        } catch (...) {
            current_.reset();  // discards the body's file, if any
            throw;
        }
        current_.reset();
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
    // Schannel (Windows) fails every HTTPS download where the revocation servers cannot be
    // reached; like the signature check, the fetcher accepts "revocation unknown" but never
    // "revoked". Other TLS libraries ignore the option.
    d.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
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

void Fetcher::fetch(const std::string& url, const platform::Folder& folder, const std::string& name,
                    const std::function<bool()>& cancelled, const BodyCheck& check) {
    impl_->fetch(url, folder, name, cancelled, check);
}

void Fetcher::fetch(const std::string& url, const std::filesystem::path& destination,
                    const std::function<bool()>& cancelled, const BodyCheck& check) {
    std::optional<platform::Folder> folder;
    try {
        folder.emplace(destination.parent_path());
    } catch (const std::system_error& e) {
        throw FetchError("cannot create a temporary file for " + utf8_string(destination) + ": " +
                         e.code().message());
    }
    impl_->fetch(url, *folder, utf8_string(destination.filename()), cancelled, check);
}

}  // namespace si
