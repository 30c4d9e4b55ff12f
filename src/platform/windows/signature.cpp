#include "platform/signature.h"

// <windows.h> must come first.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/windows/signature_text.h"
#include "platform/windows/win32.h"

namespace si::platform {

namespace win32 {

namespace {

const char* fixed_description(DWORD code) {
    switch (code) {
        case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
            return "No signature was present in the subject.";
        case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
            return "The digital signature of the object did not verify.";
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
            return "A certificate chain processed, but terminated in a root certificate which "
                   "is not trusted by the trust provider.";
        case static_cast<DWORD>(CERT_E_CHAINING):
            return "A certificate chain could not be built to a trusted root authority.";
        case static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED):
            return "The subject is not trusted for the specified action.";
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return "A required certificate is not within its validity period when verifying "
                   "against the current system clock or the timestamp in the signed file.";
        case static_cast<DWORD>(CERT_E_WRONG_USAGE):
            return "The certificate is not valid for the requested usage.";
        case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
            return "The certificate was explicitly marked as untrusted by the user.";
        case static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS):
            return "The hash representing the subject or the publisher wasn't explicitly "
                   "trusted by the admin and admin policy has disabled user trust.";
        case static_cast<DWORD>(CERT_E_REVOKED):
            return "A certificate was explicitly revoked by its issuer.";
        default:
            return nullptr;
    }
}

}  // namespace

std::string describe_trust_result(LONG result) {
    const DWORD code = static_cast<DWORD>(result);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    std::string text = system_message(code);
    if (text.empty()) {
        const char* fixed = fixed_description(code);
        if (fixed == nullptr)
            return std::string("error ") + hex;
        text = fixed;
    }
    return text + " (" + hex + ")";
}

}  // namespace win32

namespace {

// One WinVerifyTrust session: VERIFY on construction, CLOSE on every path out, so the state
// data (and the chain it holds) is released whatever happens.
class TrustSession {
  public:
    TrustSession(const std::wstring& path, HANDLE file, DWORD revocation) {
        file_info_.cbStruct = sizeof file_info_;
        file_info_.pcwszFilePath = path.c_str();
        file_info_.hFile = file;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = revocation;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &file_info_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        data_.dwProvFlags =
            revocation == WTD_REVOKE_NONE ? WTD_REVOCATION_CHECK_NONE : WTD_REVOCATION_CHECK_CHAIN;
        result_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    ~TrustSession() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    TrustSession(const TrustSession&) = delete;
    TrustSession& operator=(const TrustSession&) = delete;

    LONG result() const { return result_; }

    // The primary signer as the provider saw it, or nullptr when it kept none.
    const CRYPT_PROVIDER_SGNR* signer() const {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
        if (provider == nullptr)
            return nullptr;
        return WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    }

  private:
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_info_{};
    WINTRUST_DATA data_{};
    LONG result_ = 0;
};

bool revocation_unknown(LONG result) {
    for (HRESULT code :
         {CERT_E_REVOCATION_FAILURE, CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK}) {
        if (result == code)
            return true;
    }
    return false;
}

[[noreturn]] void fail(LONG result) {
    throw SignatureError(win32::describe_trust_result(result));
}

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { CertFreeCertificateChain(chain); }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The chain errors that refuse a signature, as the trust results Windows gives for them.
// Revocation that could not be checked is not among them (see verify_signature), nor are
// informational flags such as weak-signature hints that Windows' own check tolerates.
LONG chain_error(DWORD status) {
    struct Mapping {
        DWORD flag;
        LONG result;
    };
    static constexpr Mapping mappings[] = {
        {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
        {CERT_TRUST_IS_REVOKED, CERT_E_REVOKED},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
        {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
    };
    for (const Mapping& m : mappings) {
        if (status & m.flag)
            return m.result;
    }
    return ERROR_SUCCESS;
}

// The signer's certificate checked once more: a chain built for code signing at the time the
// signature counts from (its timestamp, else now), its errors, and the Authenticode chain
// policy. Windows already did all of this inside WinVerifyTrust, so there it changes nothing.
// Wine's WinVerifyTrust skips the chain policy for SHA-256 certificates and never asks for
// the code-signing usage, so without this a file signed by an unknown CA, or with a
// certificate meant for web servers, would pass there.
LONG check_signer(const CRYPT_PROVIDER_SGNR* signer) {
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr)
        return TRUST_E_NO_SIGNER_CERT;
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;

    LPSTR code_signing[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = code_signing;
    FILETIME as_of = signer->sftVerifyAsOf;
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    // The certificate's own store is the signature's: it holds the intermediates the file
    // carries.
    if (!CertGetCertificateChain(nullptr, certificate, &as_of, certificate->hCertStore, &para, 0,
                                 nullptr, &raw))
        return HRESULT_FROM_WIN32(GetLastError());
    UniqueChain chain(raw);
    if (const LONG error = chain_error(chain->TrustStatus.dwErrorStatus); error != ERROR_SUCCESS)
        return error;

    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain.get(), &policy,
                                          &status))
        return HRESULT_FROM_WIN32(GetLastError());
    return static_cast<LONG>(status.dwError);
}

// The common name in the subject of the signer's certificate (check_signer has made sure
// there is one), or empty when the subject has none.
std::string signer_name(const CRYPT_PROVIDER_SGNR* signer) {
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    auto* oid = const_cast<char*>(szOID_COMMON_NAME);
    const DWORD size =
        CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);  // with L'\0'
    if (size <= 1)
        return {};
    std::wstring name(size, L'\0');
    const DWORD written =
        CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), size);
    name.resize(written > 0 ? written - 1 : 0);
    return win32::narrow(name);
}

// The signer of a session that WinVerifyTrust accepted, once its certificate has passed
// check_signer too.
std::string accepted_signer(const TrustSession& session) {
    const LONG policy = check_signer(session.signer());
    if (policy != ERROR_SUCCESS)
        fail(policy);
    return signer_name(session.signer());
}

}  // namespace

std::string verify_signature(const FileHold& file, const TrustOptions& /*trust: system store*/) {
    const std::wstring path = file.path().wstring();
    HANDLE handle = file.native_handle();

    // Revocation: the whole chain is checked when the answer can be had, so a revoked
    // publisher certificate is refused. Installers are often run on a machine that is being
    // set up and may be offline, or behind a network that blocks the CRL servers; "could not
    // tell whether it was revoked" is then no reason to refuse every installer, so that one
    // answer falls back to a check without revocation. A definite "revoked" stays a failure.
    LONG result;
    {
        TrustSession session(path, handle, WTD_REVOKE_WHOLECHAIN);
        result = session.result();
        if (result == ERROR_SUCCESS)
            return accepted_signer(session);
    }
    if (!revocation_unknown(result))
        fail(result);

    // The first session read the file through the handle; start the second at its beginning.
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    TrustSession session(path, handle, WTD_REVOKE_NONE);
    if (session.result() != ERROR_SUCCESS)
        fail(session.result());
    return accepted_signer(session);
}

}  // namespace si::platform
