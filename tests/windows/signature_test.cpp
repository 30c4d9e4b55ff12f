#include "platform/signature.h"

#include <gtest/gtest.h>
#include <winerror.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/signature_text.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

using si::platform::FileHold;
using si::platform::SignatureError;
using si::platform::verify_signature;
using si::platform::win32::describe_trust_result;
using si::platform::win32::running_under_wine;

struct Case {
    const char* file;
    bool valid;
    // For a file that must fail: the code the message must show, or nullptr where Windows and
    // Wine give different (but both refusing) answers.
    const char* code;
    // For a file that passes: the signer's common name.
    const char* signer = "Test Code Signing";
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.file;
}

class Signature : public ::testing::TestWithParam<Case> {};

TEST_P(Signature, AcceptsOnlyAValidChainToATrustedRoot) {
    const Case& c = GetParam();
    FileHold hold(si::test::fixture(c.file));
    if (c.valid) {
        EXPECT_EQ(verify_signature(hold), c.signer);
        return;
    }
    try {
        verify_signature(hold);
        FAIL() << c.file << " was accepted";
    } catch (const SignatureError& e) {
        const std::string message = e.what();
        EXPECT_FALSE(message.empty());
        if (c.code != nullptr) {
            EXPECT_NE(message.find(std::string("(") + c.code + ")"), std::string::npos) << message;
        }
        EXPECT_EQ(message.find("error 0x"), std::string::npos) << "no description: " << message;
    }
}

// The test root CA is trusted in the test prefix (win_trust_test_ca), the untrusted one is not.
// Wine's WinVerifyTrust alone accepts untrusted.*, expired.exe and nocodesign.exe; the
// product's own check of the signer's chain must refuse them there as Windows does. For the
// untrusted files Windows names the root (CERT_E_UNTRUSTEDROOT) where Wine, which does not
// find that root in any store, can only say the chain is incomplete (CERT_E_CHAINING).
INSTANTIATE_TEST_SUITE_P(Fixtures, Signature,
                         ::testing::Values(Case{"signed.exe", true, nullptr},
                                           // The PE CheckSum field lies outside the signed hash.
                                           Case{"checksum.exe", true, nullptr},
                                           Case{"signed.msi", true, nullptr},
                                           // The O is `a\/CN=Good Corp`, the CN "Evil Inc".
                                           Case{"spoof.exe", true, nullptr, "Evil Inc"},
                                           Case{"spoof.msi", true, nullptr, "Evil Inc"},
                                           Case{"unsigned.exe", false, "0x800B0100"},
                                           Case{"unsigned.msi", false, "0x800B0100"},
                                           Case{"tampered.exe", false, "0x80096010"},
                                           Case{"untrusted.exe", false, nullptr},
                                           Case{"untrusted.msi", false, nullptr},
                                           Case{"expired.exe", false, "0x800B0101"},
                                           Case{"nocodesign.exe", false, "0x800B0110"}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (ch == '.')
                                     ch = '_';
                             return name;
                         });

TEST(Signature, RefusesAFileThatIsNoProgramAtAll) {
    si::test::TempDir temp;
    for (const char* name : {"text.exe", "empty.exe", "text.msi"}) {
        const auto path = temp.path() / name;
        std::ofstream(path, std::ios::binary) << (name[0] == 'e' ? "" : "just some text\n");
        FileHold hold(path);
        EXPECT_THROW(verify_signature(hold), SignatureError) << name;
    }
}

TEST(Signature, TamperedPackage) {
    FileHold hold(si::test::fixture("tampered.msi"));
    if (running_under_wine()) {
        // Wine cannot verify the digest of an MSI at all and accepts the changed package.
        // Windows refuses it with TRUST_E_BAD_DIGEST. This pins Wine's known answer, so the
        // day Wine learns MSI digests this test says so and the case joins the table above.
        EXPECT_NO_THROW(verify_signature(hold));
    } else {
        EXPECT_THROW(verify_signature(hold), SignatureError);
    }
}

TEST(Signature, AHeldFileCannotBeReplacedBeforeItIsChecked) {
    // What was checked is what runs: while held, the file cannot be replaced by another one.
    si::test::TempDir temp;
    const auto path = temp.path() / "installer.exe";
    std::filesystem::copy_file(si::test::fixture("signed.exe"), path);
    FileHold hold(path);
    EXPECT_FALSE(MoveFileExW(si::test::fixture("unsigned.exe").wstring().c_str(),
                             path.wstring().c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_NO_THROW(verify_signature(hold));
}

TEST(TrustResultText, NamesTheCodeAndDescribesIt) {
    for (LONG code : {TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT,
                      CERT_E_CHAINING, TRUST_E_SUBJECT_NOT_TRUSTED, CERT_E_EXPIRED,
                      CERT_E_WRONG_USAGE, TRUST_E_EXPLICIT_DISTRUST, CRYPT_E_SECURITY_SETTINGS}) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "(0x%08lX)", static_cast<unsigned long>(code));
        const std::string text = describe_trust_result(code);
        ASSERT_GT(text.size(), std::string(hex).size() + 10) << text;
        EXPECT_EQ(text.substr(text.size() - std::string(hex).size()), hex) << text;
        EXPECT_NE(text[text.size() - std::string(hex).size() - 2], '\n') << text;
    }
    EXPECT_EQ(describe_trust_result(static_cast<LONG>(0xA0123456)), "error 0xA0123456");
}

}  // namespace
