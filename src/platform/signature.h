#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_hold.h"

namespace si::platform {

// Thrown when a file has no valid code signature; what() is the checker's own description.
class SignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TrustOptions {
    // POSIX only: the CA bundle (PEM) that signatures must chain to. Empty means the system's
    // bundle. Windows always uses the system's certificate store.
    std::filesystem::path ca_bundle{};
    // POSIX only: the osslsigncode program to run. Empty means the one found on PATH.
    std::filesystem::path checker{};
};

// Verifies the Authenticode signature of an ".exe" or ".msi" file. Returns normally only for
// a valid signature that chains to a trusted root, with the signer: the common name (CN) in
// the subject of the signing certificate, in UTF-8, empty when the subject has none. Throws
// SignatureError otherwise.
std::string verify_signature(const FileHold& file, const TrustOptions& trust = {});

#ifndef _WIN32
// POSIX: the command line (program first) with which verify_signature has osslsigncode check
// `file`, with the options that the installed version needs to stay off the network.
std::vector<std::string> checker_command(const std::filesystem::path& file,
                                         const TrustOptions& trust = {});

// POSIX: the reason in the output of `osslsigncode verify`, condensed to one line (the lines
// that say why the check failed, joined by "; "). Empty when the output names no reason.
std::string condense_verify_output(std::string_view output);

// POSIX: the signer's common name in a PKCS #7 signature in PEM, as `osslsigncode
// extract-signature -pem` writes it: the first CN in the subject of the certificate that the
// first SignerInfo names by issuer and serial number, in UTF-8; empty when the subject has no
// CN. Throws SignatureError when the text is no signature or does not hold that certificate
// exactly once.
std::string signer_from_signature(std::string_view pem);
#endif

}  // namespace si::platform
