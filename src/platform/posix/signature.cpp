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
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/libc_features.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace si::platform {

namespace {

using posix::errno_text;
using posix::FileActions;
using posix::SpawnAttr;

const char* const kChecker = "osslsigncode";  // looked up on PATH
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

// What the checker printed, and how it ended.
struct Finished {
    int status = 0;  // raw wait status
    std::string output;
};

// Runs `checker args...` without a shell: standard input /dev/null, standard output and error
// into one pipe, and `file`, when there is one, as descriptor kChildFileFd. Throws
// SignatureError when the checker cannot be started.
Finished run_checker(const std::string& checker, std::vector<std::string> args,
                     const FileHold* file) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(errno));
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const UniqueFd child_file = file ? high_copy(file->native_handle()) : UniqueFd();
    write_end = high_copy(write_end.get());

    FileActions fa;
    check_spawn_setup(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0));
    check_spawn_setup(posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 1));
    check_spawn_setup(posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), 2));
    if (file) {
        check_spawn_setup(
            posix_spawn_file_actions_adddup2(&fa.actions, child_file.get(), kChildFileFd));
    }
#ifdef SI_HAVE_SPAWN_CLOSEFROM
    check_spawn_setup(posix_spawn_file_actions_addclosefrom_np(&fa.actions, kChildFileFd + 1));
#endif

    SpawnAttr sa;
    check_spawn_setup(posix::start_with_default_signals(sa));

    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, checker.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (rc == ENOENT)
        throw SignatureError(std::string(kChecker) +
                             " is not installed, so no code signature can be checked (install "
                             "the osslsigncode package)");
    if (rc != 0)
        throw SignatureError("Cannot start " + std::string(kChecker) + ": " + errno_text(rc));

    // Our copy of the write end must go, or the read below never sees the end of the output.
    write_end.reset();
    Finished finished;
    finished.output = read_all(read_end.get());
    finished.status = wait_for(pid);
    return finished;
}

// Whether the checker's help lists `option` as a word of its own.
bool lists_option(std::string_view help, std::string_view option) {
    for (auto at = help.find(option); at != std::string_view::npos;
         at = help.find(option, at + 1)) {
        const auto after = at + option.size();
        const bool ends =
            after == help.size() || !(std::isalnum(static_cast<unsigned char>(help[after])) ||
                                      help[after] == '-' || help[after] == '_');
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(help[at - 1]));
        if (starts && ends)
            return true;
    }
    return false;
}

// The options that keep `osslsigncode verify` off the network, for the installed version.
//
// 2.9 fetches the revocation list named by each certificate's CRL distribution point (and
// the timestamp authority's) before it decides, waits without end on a server that accepts
// the connection but never answers, and refuses the signature when the fetch fails.
// -ignore-crl leaves revocation lists out of the check altogether. -ignore-cdp is no
// substitute: it skips the fetch but then refuses every certificate that names a
// distribution point, which nearly every real one does. 2.5 knows neither option and never
// fetches anything. The verdicts are then the same for both: offline, without revocation.
std::vector<std::string> probe_offline_options(const std::string& checker) {
    const std::string help = run_checker(checker, {checker, "--help"}, nullptr).output;
    if (lists_option(help, "-ignore-crl"))
        return {"-ignore-crl"};
    // A version that fetches but cannot be told to skip revocation lists: better that it
    // refuses certificates with a distribution point than that it hangs on one.
    if (lists_option(help, "-ignore-cdp"))
        return {"-ignore-cdp"};
    return {};
}

// probe_offline_options, once per checker program and process.
std::vector<std::string> offline_options(const std::string& checker) {
    // Never destroyed: a job thread may still check a file while the process ends.
    struct Known {
        std::mutex mutex;
        std::map<std::string, std::vector<std::string>> options;
    };
    static Known& known = *new Known;
    const std::lock_guard lock(known.mutex);
    const auto it = known.options.find(checker);
    if (it != known.options.end())
        return it->second;
    // A checker that cannot be started is not remembered: verify_signature reports that
    // itself, and it may be installed by the next check.
    auto options = probe_offline_options(checker);
    known.options.emplace(checker, options);
    return options;
}

std::string checker_program(const TrustOptions& trust) {
    return trust.checker.empty() ? std::string(kChecker) : trust.checker.string();
}

std::string bundle_path(const TrustOptions& trust) {
    return trust.ca_bundle.empty() ? std::string(kSystemBundle) : trust.ca_bundle.string();
}

}  // namespace

std::vector<std::string> checker_command(const std::filesystem::path& file,
                                         const TrustOptions& trust) {
    const std::string checker = checker_program(trust);
    std::vector<std::string> args = {checker, "verify"};
    for (auto& option : offline_options(checker))
        args.push_back(std::move(option));
    args.insert(args.end(), {"-in", file.string(), "-CAfile", bundle_path(trust)});
    return args;
}

std::string verify_signature(const FileHold& file, const TrustOptions& trust) {
    const std::string bundle = bundle_path(trust);
    // osslsigncode reports an unreadable bundle only as "no trusted CA", so check it here.
    if (::access(bundle.c_str(), R_OK) != 0)
        throw SignatureError("Cannot read the CA bundle " + bundle + ": " + errno_text(errno));

    // The checker reads the open file through /dev/fd/3. On Linux that opens the held file
    // itself again, so a file renamed over the path meanwhile is not the one that gets
    // checked, and osslsigncode gets a regular file that it can seek in and map, as it needs
    // for PE and MSI files alike.
    auto [status, output] =
        run_checker(checker_program(trust), checker_command(kChildFilePath, trust), &file);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return signer_from_verify_output(output);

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
