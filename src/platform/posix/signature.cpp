// The POSIX code-signature check: `osslsigncode verify` run as a child process, without a
// shell, on the held descriptor; then `osslsigncode extract-signature` on the same descriptor,
// and the signer read from that signature with libcrypto.

#include "platform/signature.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/libc_features.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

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
// The most of an extracted signature that is read; real ones, with their chains and
// timestamps, take a few tens of kilobytes.
constexpr std::size_t kSignatureCap = 4 * 1024 * 1024;

using posix::UniqueFd;

// A close-on-exec copy of fd numbered 10 or higher, so that the child's dup2 actions onto
// 0-3 can never overwrite a source descriptor that has not been moved yet.
UniqueFd high_copy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0)
        throw SignatureError("cannot start " + std::string(kChecker) + ": " + errno_text(errno));
    return UniqueFd(copy);
}

void check_spawn_setup(int rc) {
    if (rc != 0)
        throw SignatureError("cannot start " + std::string(kChecker) + ": " + errno_text(rc));
}

// Waits for pid; returns the raw wait status.
int wait_for(pid_t pid) {
    const auto status = posix::wait_for(pid);
    if (!status)
        throw SignatureError("cannot wait for " + std::string(kChecker) + ": " + errno_text(errno));
    return *status;
}

// Reads fd to its end, keeping the first `cap` bytes. Reading on past the cap keeps a
// talkative child from blocking on a full pipe.
std::string read_all(int fd, std::size_t cap = kOutputCap) {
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
        const std::size_t room = cap - std::min(kept.size(), cap);
        kept.append(buffer.data(), std::min(static_cast<std::size_t>(n), room));
    }
    return kept;
}

// What the checker printed, and how it ended.
struct Finished {
    int status = 0;  // raw wait status
    std::string output;
};

// A checker that has been started: its output to read and its process to wait for. One that
// is given up on (a second checker could not be started, say) is ended and waited for.
class Running {
  public:
    Running(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
    ~Running() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            posix::wait_for(pid_);
        }
    }
    Running(Running&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}
    Running& operator=(Running&&) = delete;

    Finished finish() {
        Finished finished;
        finished.output = read_all(output_.get());
        finished.status = wait_for(std::exchange(pid_, -1));
        return finished;
    }

  private:
    pid_t pid_;
    UniqueFd output_;
};

// Starts `checker args...` without a shell: standard input /dev/null, standard output and
// error into one pipe, and `file`, when there is one, as descriptor kChildFileFd. Throws
// SignatureError when the checker cannot be started.
Running start_checker(const std::string& checker, std::vector<std::string> args,
                      const FileHold* file) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw SignatureError("cannot start " + std::string(kChecker) + ": " + errno_text(errno));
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
        throw SignatureError("cannot start " + std::string(kChecker) + ": " + errno_text(rc));

    // Our copy of the write end must go, or the reader never sees the end of the output.
    write_end.reset();
    return Running(pid, std::move(read_end));
}

Finished run_checker(const std::string& checker, std::vector<std::string> args,
                     const FileHold* file) {
    return start_checker(checker, std::move(args), file).finish();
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

bool succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why `osslsigncode <command>` failed, in one line.
std::string failure_reason(const FileHold& file, const std::string& command, Finished finished) {
    // The checker names the file by the path it was given; put the file's own name there.
    std::string& output = finished.output;
    const std::string name = file.path().filename().string();
    for (auto at = output.find(kChildFilePath); at != std::string::npos;
         at = output.find(kChildFilePath, at + name.size()))
        output.replace(at, std::strlen(kChildFilePath), name);

    std::string reason = condense_verify_output(output);
    if (!reason.empty())
        return reason;
    const int status = finished.status;
    const std::string what = std::string(kChecker) + " " + command;
    return WIFEXITED(status)
               ? what + " failed with exit code " + std::to_string(WEXITSTATUS(status))
               : what + " was ended by signal " + std::to_string(WTERMSIG(status));
}

// A new folder that only this user can enter, removed with everything in it.
class PrivateDir {
  public:
    PrivateDir() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string pattern = parent + "/si-signature-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw SignatureError("cannot make a folder in " + parent + ": " + errno_text(errno));
        path_ = pattern;
    }
    ~PrivateDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Starts `osslsigncode extract-signature` on the held file, writing its signature into `out`
// in PEM. Both versions write the same PEM; the DER that 2.5 writes for a PE file still has
// the header of the certificate table's entry in front. Neither version writes to a file that
// is there already, so not to a descriptor either.
Running start_extracting(const FileHold& file, const std::string& checker, const std::string& out) {
    return start_checker(
        checker, {checker, "extract-signature", "-pem", "-in", kChildFilePath, "-out", out}, &file);
}

// The signature that `extracting` has written into `out`.
std::string extracted_signature(const FileHold& file, Finished finished, const std::string& out) {
    if (!succeeded(finished.status)) {
        throw SignatureError("cannot extract the signature: " +
                             failure_reason(file, "extract-signature", std::move(finished)));
    }
    const UniqueFd fd(::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        throw SignatureError("cannot read the extracted signature: " + errno_text(errno));
    return read_all(fd.get(), kSignatureCap);
}

struct OpensslFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpensslFree>;

Owned<PKCS7> read_pkcs7(std::string_view pem) {
    Owned<PKCS7> p7;
    if (pem.size() <= kSignatureCap) {
        const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (bio)
            p7.reset(PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!p7) {
        ERR_clear_error();
        throw SignatureError("the extracted signature is no PKCS #7 signature");
    }
    return p7;
}

// The certificate of the signature's signer: the one among the signature's certificates with
// the issuer and serial number that its SignerInfo names, wherever it is in the list. Windows
// takes the first SignerInfo too (Authenticode allows only one).
const X509* signer_certificate(PKCS7* p7) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1)
        throw SignatureError("the signature names no signer");
    const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(signers, 0)->issuer_and_serial;
    const STACK_OF(X509)* certificates = p7->d.sign->cert;
    const X509* found = nullptr;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        const X509* certificate = sk_X509_value(certificates, i);
        if (X509_NAME_cmp(X509_get_issuer_name(certificate), id->issuer) != 0 ||
            ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), id->serial) != 0)
            continue;
        // Which of the two the checker verified is not for this side to guess.
        if (found != nullptr)
            throw SignatureError("the signature holds two certificates of its signer");
        found = certificate;
    }
    if (found == nullptr)
        throw SignatureError("the signature does not hold its signer's certificate");
    return found;
}

// The first common name in `name`, in UTF-8; empty when there is none. The first one counts
// because the Windows side asks CertGetNameString for the CN attribute, which gives the
// first one in the name's order (as CertFindRDNAttr finds it).
std::string first_common_name(const X509_NAME* name) {
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return {};
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    const Owned<unsigned char> owned(utf8);
    if (size < 0) {
        ERR_clear_error();
        throw SignatureError("the signer's common name cannot be read");
    }
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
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

std::string signer_from_signature(std::string_view pem) {
    const Owned<PKCS7> p7 = read_pkcs7(pem);
    return first_common_name(X509_get_subject_name(signer_certificate(p7.get())));
}

std::string verify_signature(const FileHold& file, const TrustOptions& trust) {
    const std::string bundle = bundle_path(trust);
    // osslsigncode reports an unreadable bundle only as "no trusted CA", so check it here.
    if (::access(bundle.c_str(), R_OK) != 0)
        throw SignatureError("cannot read the CA bundle " + bundle + ": " + errno_text(errno));

    // The checker reads the open file through /dev/fd/3. On Linux that opens the held file
    // itself again, so a file renamed over the path meanwhile is not the one that gets
    // checked, and osslsigncode gets a regular file that it can seek in and map, as it needs
    // for PE and MSI files alike.
    const std::string checker = checker_program(trust);
    // The report names the signer as well, but in a form that a subject can forge: a "/" in a
    // value is escaped there and a "\" is not, so an O of `a\/CN=Good Corp` reads as a CN.
    // So the signature itself is extracted too, meanwhile, and its signer read from it.
    const PrivateDir dir;
    const std::string out = (dir.path() / "signature.pem").string();
    Running verifying = start_checker(checker, checker_command(kChildFilePath, trust), &file);
    Running extracting = start_extracting(file, checker, out);
    Finished verified = verifying.finish();
    Finished extracted = extracting.finish();
    if (!succeeded(verified.status))
        throw SignatureError(failure_reason(file, "verify", std::move(verified)));
    return signer_from_signature(extracted_signature(file, std::move(extracted), out));
}

}  // namespace si::platform
