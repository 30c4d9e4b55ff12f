// The POSIX platform side of the run job: the code-signature check. The file hold that it
// reads through is tested on both systems in file_hold_test.cpp.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_hold.h"
#include "platform/signature.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using si::platform::FileHold;
using si::platform::SignatureError;
using si::platform::TrustOptions;

namespace {

const fs::path kFixtures = SI_SIGNING_FIXTURES;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

void make_executable(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

// The fixture file, or nullopt (and a skip) when the script could not make it here.
std::optional<fs::path> fixture(const std::string& name) {
    const auto path = kFixtures / name;
    if (!fs::exists(path))
        return std::nullopt;
    return path;
}

#define REQUIRE_FIXTURE(var, name)                                                   \
    const auto var##_found = fixture(name);                                          \
    if (!var##_found)                                                                \
        GTEST_SKIP() << "fixture " << (name)                                         \
                     << " was not made (needs openssl, osslsigncode and, for .exe, " \
                        "x86_64-w64-mingw32-gcc, for .msi, wixl)";                   \
    const fs::path var = *var##_found

TrustOptions test_ca() {
    return TrustOptions{.ca_bundle = kFixtures / "ca.pem"};
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------------
// Signature check

// The osslsigncode versions the check must work with: the one installed, and another one
// that the build names (scripts/test.sh unpacks Debian 12's own 2.5 for it). 2.5 and 2.9
// take different options, and only 2.9 fetches revocation lists.
struct Checker {
    const char* label;
    const char* path;  // empty: the one on PATH
};
const Checker kCheckers[] = {{"installed", ""}, {"other", SI_TEST_OSSLSIGNCODE}};

// The second checker is there only when the build names one.
bool configured(const Checker& checker) {
    return checker.label == std::string("installed") || *checker.path != '\0';
}

#define REQUIRE_CHECKER(checker)                                                    \
    if (!configured(checker)) {                                                     \
        GTEST_SKIP() << "no second osslsigncode configured (SI_TEST_OSSLSIGNCODE; " \
                        "scripts/test.sh sets it to Debian 12's 2.5)";              \
    }                                                                               \
    ASSERT_TRUE(*(checker).path == '\0' || fs::exists((checker).path)) << (checker).path

TrustOptions test_ca(const Checker& checker) {
    return TrustOptions{.ca_bundle = kFixtures / "ca.pem", .checker = checker.path};
}

struct SignatureCase {
    const char* file;
    const char* reason;  // a fragment of what() for a failing file; nullptr: the check passes
    const char* signer = "Test Code Signing";  // the leaf's common name, for a passing file
};

void PrintTo(const Checker& c, std::ostream* os) {
    *os << c.label;
}
void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.file;
}

class SignatureFixture : public ::testing::TestWithParam<std::tuple<Checker, SignatureCase>> {};

TEST_P(SignatureFixture, IsJudgedByTheTestCa) {
    const auto& [checker, c] = GetParam();
    REQUIRE_CHECKER(checker);
    REQUIRE_FIXTURE(path, c.file);
    FileHold hold(path);
    if (c.reason == nullptr) {
        EXPECT_EQ(si::platform::verify_signature(hold, test_ca(checker)), c.signer);
        return;
    }
    try {
        si::platform::verify_signature(hold, test_ca(checker));
        ADD_FAILURE() << c.file << " passed the check";
    } catch (const SignatureError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "not one line: " << what;
        EXPECT_EQ(what.find("/dev/fd"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SignatureFixture,
    ::testing::Combine(
        ::testing::ValuesIn(kCheckers),
        ::testing::Values(
            SignatureCase{"signed.exe", nullptr}, SignatureCase{"signed.msi", nullptr},
            // The PE CheckSum field lies outside the signed hash.
            SignatureCase{"checksum.exe", nullptr},
            // Revocation lists are not fetched (see CrlDistributionPoint... below).
            SignatureCase{"cdp.exe", nullptr, "Code Signing With CRL Point"},
            // The O is `a\/CN=Good Corp`, which osslsigncode's report shows as another CN.
            SignatureCase{"spoof.exe", nullptr, "Evil Inc"},
            SignatureCase{"spoof.msi", nullptr, "Evil Inc"},
            SignatureCase{"unsigned.exe", "No signature found"},
            SignatureCase{"tampered.exe", "message digest: MISMATCH"},
            SignatureCase{"untrusted.exe", "unable to get local issuer certificate"},
            SignatureCase{"expired.exe", "certificate has expired"},
            SignatureCase{"nocodesign.exe", "certificate purpose"},
            SignatureCase{"unsigned.msi", "MSI file has no signature"},
            SignatureCase{"tampered.msi", "MISMATCH"},
            SignatureCase{"untrusted.msi", "unable to get local issuer certificate"})),
    [](const auto& info) {
        std::string name = std::get<1>(info.param).file;
        name[name.find('.')] = '_';
        return std::string(std::get<0>(info.param).label) + "_" + name;
    });

// Counts the connections made to 127.0.0.1:port, closing each at once; owns nothing when
// the port is taken (by another run of the same test, say).
class ConnectionCounter {
  public:
    explicit ConnectionCounter(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(std::exchange(fd_, -1));
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int client = ::accept(fd_, nullptr, nullptr);
                    if (client >= 0) {
                        ++count_;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~ConnectionCounter() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    ConnectionCounter(const ConnectionCounter&) = delete;
    ConnectionCounter& operator=(const ConnectionCounter&) = delete;
    bool listening() const { return fd_ >= 0; }
    int count() const { return count_; }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// osslsigncode 2.9 fetches the revocation list that a certificate's CRL distribution point
// names, hangs on a server that does not answer, and refuses the signature when the fetch
// fails; with -ignore-cdp it refuses every such certificate. Real publishers' certificates
// all name one, so the check must accept them without going to the network, like 2.5.
TEST(Signature, CrlDistributionPointIsNeitherFetchedNorRequired) {
    REQUIRE_FIXTURE(path, "cdp.exe");
    // The port that the fixture script writes into cdp-leaf's distribution point.
    ConnectionCounter crl_server(47913);
    FileHold hold(path);
    for (const auto& checker : kCheckers) {
        if (!configured(checker))
            continue;  // the fixture table says so with a skip
        SCOPED_TRACE(checker.label);
        EXPECT_NO_THROW(si::platform::verify_signature(hold, test_ca(checker)));
    }
    if (crl_server.listening()) {
        EXPECT_EQ(crl_server.count(), 0) << "the checker went to the network";
    }
}

TEST(Signature, SystemBundleDoesNotTrustTheTestCa) {
    REQUIRE_FIXTURE(path, "signed.exe");
    FileHold hold(path);
    try {
        si::platform::verify_signature(hold);
        ADD_FAILURE() << "a test-CA signature passed with the system's bundle";
    } catch (const SignatureError& e) {
        EXPECT_NE(std::string(e.what()).find("unable to get local issuer certificate"),
                  std::string::npos)
            << e.what();
    }
}

TEST(Signature, FileThatIsNoInstallerFailsWithItsOwnName) {
    si::test::TempDir dir;
    write_text(dir.path() / "empty.exe", "");
    write_text(dir.path() / "text.msi", std::string(4096, 'x'));
    for (const char* name : {"empty.exe", "text.msi"}) {
        FileHold hold(dir.path() / name);
        try {
            si::platform::verify_signature(hold, test_ca());
            ADD_FAILURE() << name << " passed the check";
        } catch (const SignatureError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("file type"), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

TEST(Signature, MissingCaBundleIsNamed) {
    REQUIRE_FIXTURE(path, "signed.exe");
    si::test::TempDir dir;
    FileHold hold(path);
    const auto bundle = dir.path() / "none.pem";
    try {
        si::platform::verify_signature(hold, TrustOptions{.ca_bundle = bundle});
        ADD_FAILURE() << "passed without a CA bundle";
    } catch (const SignatureError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read the CA bundle " + bundle.string() + ": No such file or directory");
    }
}

TEST(Signature, MissingCheckerIsReportedAsSuch) {
    REQUIRE_FIXTURE(path, "signed.exe");
    si::test::TempDir empty_path;
    FileHold hold(path);
    ScopedEnv path_env("PATH", empty_path.path().string());
    try {
        si::platform::verify_signature(hold, test_ca());
        ADD_FAILURE() << "passed without osslsigncode";
    } catch (const SignatureError& e) {
        EXPECT_NE(std::string(e.what()).find("osslsigncode is not installed"), std::string::npos)
            << e.what();
    }
}

// What is checked is the file that was held, not whatever the path names by the time the
// checker runs.
TEST(Signature, ChecksTheHeldFileAfterAnotherIsRenamedOverItsPath) {
    REQUIRE_FIXTURE(signed_exe, "signed.exe");
    REQUIRE_FIXTURE(unsigned_exe, "unsigned.exe");
    si::test::TempDir dir;
    const auto target = dir.path() / "tool.exe";
    const auto other = dir.path() / "other.exe";

    fs::copy_file(signed_exe, target);
    fs::copy_file(unsigned_exe, other);
    {
        FileHold hold(target);
        fs::rename(other, target);
        EXPECT_EQ(si::platform::verify_signature(hold, test_ca()), "Test Code Signing");
    }

    fs::remove(target);
    fs::copy_file(unsigned_exe, target);
    fs::copy_file(signed_exe, other);
    {
        FileHold hold(target);
        fs::rename(other, target);
        EXPECT_THROW(si::platform::verify_signature(hold, test_ca()), SignatureError);
    }
}

// The checker's report, condensed to its reason; shapes taken from osslsigncode's output.
TEST(Signature, CondensesTheCheckersReportToItsReason) {
    const std::string openssl_verify_error =
        "40808D0F097F0000:error:10800075:PKCS7 routines:PKCS7_verify:certificate verify "
        "error:../crypto/pkcs7/pk7_smime.c:291:Verify error: unable to get local issuer "
        "certificate\n";
    const std::string report_tail =
        "Signer's certificate:\n\t------------------\n\tSigner #0:\n\t\tSubject: /CN=x\n"
        "\t\tIssuer : /CN=y\n\t\tSerial : 01\nMessage digest algorithm: SHA256\n"
        "Authenticated attributes:\n\tSigning time: Dec 24 02:02:52 2026 GMT\n"
        "\tMicrosoft Individual Code Signing purpose\nCAfile: ca.pem\n"
        "Timestamp is not available\n\nSignature verification: failed\n\n"
        "Number of verified signatures: 1\nFailed\n";
    struct Case {
        const char* what;
        std::string output;
        std::string reason;
    } cases[] = {
        {"unsigned PE",
         "No signature found\nUnable to extract existing signature\nPE checksum   : 0000DE90\n"
         "Failed\n",
         "No signature found"},
        {"unsigned MSI",
         "MSI file has no signature\nUnable to extract existing signature\nFailed\n",
         "MSI file has no signature"},
        {"changed PE",
         "Signature verification: failed\n\nCurrent PE checksum   : 00006251\n"
         "Warning: invalid PE checksum\n\nSignature Index: 0  (Primary Signature)\n\n"
         "Message digest algorithm  : SHA256\nCurrent message digest    : 70BF \n"
         "Calculated message digest : 27F6     MISMATCH!!!\n\nNumber of verified signatures: "
         "1\nFailed\n",
         "Calculated message digest: MISMATCH"},
        {"untrusted root, said twice",
         openssl_verify_error + "PE checksum   : 0000F991\n" +
             "\tError: unable to get local issuer certificate\n\nPKCS7_verify error\n" +
             report_tail,
         "unable to get local issuer certificate"},
        {"two different reasons, in order",
         "\tError: certificate has expired\nCalculated DigitalSignature      : 43     "
         "MISMATCH!!!\n",
         "certificate has expired; Calculated DigitalSignature: MISMATCH"},
        {"a reason outside the report",
         "Unsupported Signer's certificate purpose XKU_CODE_SIGN\nPE checksum   : 00013B13\n\n"
         "Signature Index: 0  (Primary Signature)\n" +
             report_tail,
         "Unsupported Signer's certificate purpose XKU_CODE_SIGN"},
        {"Windows line ends", "No signature found\r\nFailed\r\n", "No signature found"},
        {"only a bare OpenSSL error",
         "4060ED1BEA7F0000:error:0680007B:asn1 encoding routines:ASN1_get_object:header too "
         "long:../crypto/asn1/asn1_lib.c:105:\nFailed\n",
         "header too long"},
        {"nothing but the report", "PE checksum   : 1\n" + report_tail, ""},
        {"no output", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(si::platform::condense_verify_output(c.output), c.reason) << c.what;
}

// A checker that verifies every file and does what `extract` says (shell commands, with the
// output file's path in $out) when asked for the signature.
fs::path fake_checker(const fs::path& dir, const std::string& name, const std::string& extract) {
    const auto path = dir / name;
    write_text(path,
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "verify) echo Succeeded ;;\n"
               "extract-signature)\n"
               "    while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done\n    " +
                   extract +
                   " ;;\n"
                   "esac\n");
    make_executable(path);
    return path;
}

// After a passing verdict the signer is read from the signature that the checker extracts;
// when that goes wrong the check fails and says why, leaving nothing behind in TMPDIR.
TEST(Signature, SignatureThatCannotBeExtractedFailsTheCheck) {
    REQUIRE_FIXTURE(path, "signed.exe");
    si::test::TempDir checkers;
    si::test::TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const struct {
        const char* what;
        const char* extract;
        const char* reason;
    } cases[] = {
        {"fails", "echo 'Unable to extract existing signature'; echo Failed; exit 1",
         "cannot extract the signature: Unable to extract existing signature"},
        {"ends by a signal", "kill -9 $$",
         "cannot extract the signature: osslsigncode extract-signature was ended by signal 9"},
        {"writes nothing", "exit 0", "cannot read the extracted signature: No such file"},
        {"writes no signature", "echo text > \"$out\"", "no PKCS #7 signature"},
    };
    FileHold hold(path);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TrustOptions trust{
            .ca_bundle = kFixtures / "ca.pem",
            .checker = fake_checker(checkers.path(), "checker" + std::to_string(n++), c.extract)};
        try {
            si::platform::verify_signature(hold, trust);
            ADD_FAILURE() << "passed";
        } catch (const SignatureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    // The real one leaves nothing behind either.
    EXPECT_EQ(si::platform::verify_signature(hold, test_ca()), "Test Code Signing");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// PKCS #7 signatures made here with the test leaf's key, for what osslsigncode never writes: a
// list of certificates that does not start with the signer's, subjects of other shapes.
class MadeSignature {
  public:
    MadeSignature()
        : leaf_(read_pem<X509>("leaf.pem", PEM_read_bio_X509)),
          ca_(read_pem<X509>("ca.pem", PEM_read_bio_X509)),
          key_(read_pem<EVP_PKEY>("leaf.key", PEM_read_bio_PrivateKey)) {}
    bool ready() const { return leaf_ && ca_ && key_; }

    // Signed by the leaf; the list of certificates holds the test root first, then `copies`
    // copies of the leaf's certificate, with `subject` (values of ASN.1 string `type`) when it
    // is not empty. The copies' own signatures no longer fit, which is for the checker to see.
    std::string pem(const std::vector<std::pair<int, std::string>>& subject, int copies,
                    int type = MBSTRING_UTF8) const {
        const Owned<BIO> data(BIO_new_mem_buf("x", 1));
        const Owned<PKCS7> p7(
            PKCS7_sign(leaf_.get(), key_.get(), nullptr, data.get(), PKCS7_BINARY | PKCS7_NOCERTS));
        PKCS7_add_certificate(p7.get(), ca_.get());
        for (int i = 0; i < copies; ++i) {
            const Owned<X509> copy(X509_dup(leaf_.get()));
            if (!subject.empty()) {
                X509_set_subject_name(copy.get(), name(subject, type).get());
                i2d_re_X509_tbs(copy.get(), nullptr);  // or the old encoding is written out
            }
            PKCS7_add_certificate(p7.get(), copy.get());
        }
        const Owned<BIO> out(BIO_new(BIO_s_mem()));
        PEM_write_bio_PKCS7(out.get(), p7.get());
        char* text = nullptr;
        const long size = BIO_get_mem_data(out.get(), &text);
        return std::string(text, static_cast<std::size_t>(size));
    }

  private:
    struct Free {
        void operator()(BIO* p) const { BIO_free(p); }
        void operator()(X509* p) const { X509_free(p); }
        void operator()(X509_NAME* p) const { X509_NAME_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
        void operator()(PKCS7* p) const { PKCS7_free(p); }
    };
    template <typename T>
    using Owned = std::unique_ptr<T, Free>;

    template <typename T, typename Read>
    static Owned<T> read_pem(const char* file, Read read) {
        const std::string text = read_text(kFixtures / file);
        const Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        return Owned<T>(read(bio.get(), nullptr, nullptr, nullptr));
    }

    static Owned<X509_NAME> name(const std::vector<std::pair<int, std::string>>& entries,
                                 int type) {
        Owned<X509_NAME> name(X509_NAME_new());
        for (const auto& [nid, value] : entries) {
            X509_NAME_add_entry_by_NID(name.get(), nid, type,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0);
        }
        return name;
    }

    Owned<X509> leaf_;
    Owned<X509> ca_;
    Owned<EVP_PKEY> key_;
};

// The signer is the certificate that the SignerInfo names, wherever the list has it, and its
// name is the first CN of its subject (as on Windows), in UTF-8.
TEST(Signature, SignerIsTheCommonNameOfTheCertificateTheSignatureNames) {
    REQUIRE_FIXTURE(leaf, "leaf.key");
    const MadeSignature made;
    ASSERT_TRUE(made.ready());
    const struct {
        const char* what;
        std::string pem;
        std::string signer;
    } cases[] = {
        {"the leaf, after the root", made.pem({}, 1), "Test Code Signing"},
        {"two common names: the first",
         made.pem({{NID_commonName, "First"}, {NID_commonName, "Second"}}, 1), "First"},
        {"no common name", made.pem({{NID_organizationName, "Example Corp."}}, 1), ""},
        {"a name kept in UTF-16 (a BMPString)",
         made.pem({{NID_commonName, std::string("\0S\0i\x01\x0d", 6)}}, 1, V_ASN1_BMPSTRING),
         "Si\xC4\x8D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(si::platform::signer_from_signature(c.pem), c.signer) << c.what;
}

TEST(Signature, SignatureWithoutOneCertificateOfItsSignerIsRefused) {
    REQUIRE_FIXTURE(leaf, "leaf.key");
    const MadeSignature made;
    ASSERT_TRUE(made.ready());
    const struct {
        const char* what;
        std::string pem;
        const char* reason;
    } cases[] = {
        {"without the signer's certificate", made.pem({}, 0), "does not hold its signer's"},
        {"with it twice", made.pem({}, 2), "two certificates of its signer"},
        {"a certificate", read_text(kFixtures / "ca.pem"), "no PKCS #7 signature"},
        {"no text", "", "no PKCS #7 signature"},
    };
    for (const auto& c : cases) {
        try {
            si::platform::signer_from_signature(c.pem);
            ADD_FAILURE() << c.what << ": passed";
        } catch (const SignatureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
