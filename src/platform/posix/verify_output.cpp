// Reading the report of `osslsigncode verify`: why a check failed, in one line. The report's
// shape differs between versions (Debian 12 has 2.5, its backports 2.9); both are read.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signature.h"
#include "platform/text.h"

namespace si::platform {

namespace {

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return line.starts_with(p); });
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
                                  "Number of certificates",  // 2.5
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

// The report's lines, without their indentation (tabs in both versions) or line ends.
std::vector<std::string_view> trimmed_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= output.size();) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        lines.push_back(trim_space(output.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string condense_verify_output(std::string_view output) {
    const std::vector<std::string_view> lines = trimmed_lines(output);

    // What osslsigncode says when it has decided: the file carries no signature, a digest
    // does not match the file, or the certificate chain was refused (an "Error:" line in the
    // chain listing, or a "Verify error:" in OpenSSL's error queue).
    std::vector<std::string> reasons;
    for (const auto line : lines) {
        if (contains_ignoring_case(line, "no signature")) {
            add_unique(reasons, std::string(line));
        } else if (line.find("MISMATCH") != std::string_view::npos) {
            const auto colon = line.find(':');
            const auto label = colon == std::string_view::npos ? std::string_view("Digest")
                                                               : trim_space(line.substr(0, colon));
            add_unique(reasons, std::string(label) + ": MISMATCH");
        } else if (line.starts_with("Error:")) {
            add_unique(reasons, std::string(trim_space(line.substr(6))));
        } else if (is_openssl_error(line)) {
            const auto verify = line.find("Verify error:");
            if (verify != std::string_view::npos)
                add_unique(reasons, std::string(trim_space(line.substr(verify + 13))));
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

}  // namespace si::platform
