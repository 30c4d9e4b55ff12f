// The POSIX code-signature check: `osslsigncode verify` run as a child process, without a
// shell, on the held descriptor.

#include "platform/signature.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/spawn.h"

extern char** environ;

namespace si::platform {

namespace {

using posix::errno_text;
using posix::FileActions;
using posix::SpawnAttr;

const char* const kChecker = "osslsigncode";
const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// The descriptor under which the child sees the held file.
constexpr int kChildFileFd = 3;
constexpr const char* kChildFilePath = "/dev/fd/3";
// The checker's output is read to its end, but only this much of it is kept.
constexpr std::size_t kOutputCap = 64 * 1024;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// A close-on-exec copy of fd numbered 10 or higher, so that the child's dup2 actions onto
// 0-3 can never overwrite a source descriptor that has not been moved yet.
UniqueFd high_copy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(errno));
    return UniqueFd(copy);
}

void check_spawn_setup(int rc) {
    if (rc != 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(rc));
}

// Waits for pid; returns the raw wait status.
int wait_for(pid_t pid) {
    const auto status = posix::wait_for(pid);
    if (!status)
        throw SignatureError("Cannot wait for " + std::string(kChecker) + ": " + errno_text(errno));
    return *status;
}

// Reads fd to its end, keeping the first kOutputCap bytes. Reading on past the cap keeps a
// talkative child from blocking on a full pipe.
std::string read_all(int fd) {
    std::string kept;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;  // what was read so far is still the best description there is
        }
        if (n == 0)
            break;
        const std::size_t room = kOutputCap - std::min(kept.size(), kOutputCap);
        kept.append(buffer.data(), std::min(static_cast<std::size_t>(n), room));
    }
    return kept;
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return line.starts_with(p); });
}

bool contains_no_case(std::string_view haystack, std::string_view needle) {
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                [](char a, char b) {
                                    return std::tolower(static_cast<unsigned char>(a)) ==
                                           std::tolower(static_cast<unsigned char>(b));
                                });
    return it != haystack.end();
}

// An entry of OpenSSL's error queue: "<thread>:error:<code>:<library>:<function>:<reason>:
// <file>:<line>:<data>".
bool is_openssl_error(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    const bool hex = std::all_of(line.begin(), line.begin() + colon, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    return hex && line.substr(colon).starts_with(":error:");
}

std::string openssl_reason(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const auto colon = line.find(':', start);
        fields.push_back(line.substr(start, colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    return fields.size() == 6 ? std::string(fields[5]) : std::string();
}

// The lines of the checker's report that only describe the file or the signature.
bool is_report_detail(std::string_view line) {
    if (line.empty() || line.back() == ':')
        return true;
    if (std::none_of(line.begin(), line.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        return true;
    // "Name   : value" lines
    const auto colon = line.find(" :");
    if (colon != std::string_view::npos && line.find(':') == colon + 1)
        return true;
    return starts_with_any(line, {"Warning",
                                  "Signature Index",
                                  "Number of verified signatures",
                                  "Timestamp is not available",
                                  "Signature verification",
                                  "Failed",
                                  "Succeeded",
                                  "Microsoft ",
                                  "CAfile",
                                  "CRLfile",
                                  "TSA",
                                  "Subject",
                                  "Issuer",
                                  "Serial",
                                  "notBefore",
                                  "notAfter",
                                  "Signing time",
                                  "Text description",
                                  "Message digest",
                                  "PE checksum",
                                  "Current ",
                                  "Calculated ",
                                  "PKCS7_verify error",
                                  "Signer",
                                  "URL description"});
}

void add_unique(std::vector<std::string>& reasons, std::string reason) {
    if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
        reasons.push_back(std::move(reason));
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty())
            joined += "; ";
        joined += part;
    }
    return joined;
}

}  // namespace

std::string condense_verify_output(std::string_view output) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= output.size();) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        lines.push_back(trim(output.substr(start, end - start)));
        start = end + 1;
    }

    // What osslsigncode says when it has decided: the file carries no signature, a digest
    // does not match the file, or the certificate chain was refused (an "Error:" line in the
    // chain listing, or a "Verify error:" in OpenSSL's error queue).
    std::vector<std::string> reasons;
    for (const auto line : lines) {
        if (contains_no_case(line, "no signature")) {
            add_unique(reasons, std::string(line));
        } else if (line.find("MISMATCH") != std::string_view::npos) {
            const auto colon = line.find(':');
            const auto label = colon == std::string_view::npos ? std::string_view("Digest")
                                                               : trim(line.substr(0, colon));
            add_unique(reasons, std::string(label) + ": MISMATCH");
        } else if (line.starts_with("Error:")) {
            add_unique(reasons, std::string(trim(line.substr(6))));
        } else if (is_openssl_error(line)) {
            const auto verify = line.find("Verify error:");
            if (verify != std::string_view::npos)
                add_unique(reasons, std::string(trim(line.substr(verify + 13))));
        }
    }
    if (!reasons.empty())
        return join(reasons);

    // Otherwise its first own line that is not part of the report, such as "Unsupported
    // Signer's certificate purpose" or "Unrecognized file type"; OpenSSL's bare error texts
    // come last, as they name a cause only in the library's terms.
    for (const auto line : lines) {
        if (!is_openssl_error(line) && !is_report_detail(line))
            return std::string(line);
    }
    for (const auto line : lines) {
        if (is_openssl_error(line)) {
            auto reason = openssl_reason(line);
            if (!reason.empty())
                return reason;
        }
    }
    return {};
}

void verify_signature(const FileHold& file, const TrustOptions& trust) {
    const std::string bundle =
        trust.ca_bundle.empty() ? std::string(kSystemBundle) : trust.ca_bundle.string();
    // osslsigncode reports an unreadable bundle only as "no trusted CA", so check it here.
    if (::access(bundle.c_str(), R_OK) != 0)
        throw SignatureError("Cannot read the CA bundle " + bundle + ": " + errno_text(errno));

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(errno));
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const UniqueFd child_file = high_copy(file.native_handle());
    write_end = high_copy(write_end.get());

    // The checker reads the open file through /dev/fd/3. On Linux that opens the held file
    // itself again, so a file renamed over the path meanwhile is not the one that gets
    // checked, and osslsigncode gets a regular file that it can seek in and map, as it needs
    // for PE and MSI files alike.
    FileActions fa;
    check_spawn_setup(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0));
    check_spawn_setup(posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 1));
    check_spawn_setup(posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 2));
    check_spawn_setup(
        posix_spawn_file_actions_adddup2(&fa.actions, child_file.get(), kChildFileFd));
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    check_spawn_setup(posix_spawn_file_actions_addclosefrom_np(&fa.actions, kChildFileFd + 1));
#endif

    SpawnAttr sa;
    check_spawn_setup(posix::start_with_default_signals(sa));

    std::vector<std::string> args = {kChecker,       "verify",  "-ignore-cdp", "-in",
                                     kChildFilePath, "-CAfile", bundle};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, kChecker, &fa.actions, &sa.attr, argv.data(), environ);
    if (rc == ENOENT)
        throw SignatureError(std::string(kChecker) +
                             " is not installed, so no code signature can be checked (install "
                             "the osslsigncode package)");
    if (rc != 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(rc));

    // Our copy of the write end must go, or the read below never sees the end of the output.
    write_end.reset();
    std::string output = read_all(read_end.get());
    const int status = wait_for(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;

    // The checker names the file by the path it was given; put the file's own name there.
    const std::string name = file.path().filename().string();
    for (auto at = output.find(kChildFilePath); at != std::string::npos;
         at = output.find(kChildFilePath, at + name.size()))
        output.replace(at, std::strlen(kChildFilePath), name);

    std::string reason = condense_verify_output(output);
    if (reason.empty()) {
        reason = WIFEXITED(status) ? std::string(kChecker) + " verify failed with exit code " +
                                         std::to_string(WEXITSTATUS(status))
                                   : std::string(kChecker) + " verify was ended by signal " +
                                         std::to_string(WTERMSIG(status));
    }
    throw SignatureError(reason);
}

}  // namespace si::platform
