#pragma once

// A static file server on 127.0.0.1 for the download benchmarks, serving the files of one
// folder by name ("/<name>") with Content-Length and keep-alive, bodies sent with sendfile()
// straight from the page cache, one thread per connection. It runs in a child process of its
// own, so that neither its threads nor its memory count towards the process being measured,
// and it serves our download job and the reference client alike. With a certificate it
// speaks HTTPS (OpenSSL, bodies read from the file in 256 KiB pieces) instead.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace si::bench {

class FileServer {
  public:
    // Binds a port of the system's choosing and forks the serving process. Construct it
    // before the process starts threads of its own.
    explicit FileServer(std::filesystem::path root);
    // HTTPS with the certificate and key of the PEM files given (see make_test_certificate).
    FileServer(std::filesystem::path root, const std::filesystem::path& certificate,
               const std::filesystem::path& key);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view name) const;

  private:
    void start(const std::filesystem::path& root, void* tls_context);

    std::string scheme_ = "http";
    int port_ = 0;
    pid_t child_ = -1;
};

// Makes a self-signed certificate for 127.0.0.1 and its key in `folder` (cert.pem, key.pem)
// with the openssl tool; the certificate is also the CA file a client trusts.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
TestCertificate make_test_certificate(const std::filesystem::path& folder);

}  // namespace si::bench
