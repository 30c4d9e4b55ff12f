#include "test_servers.h"

// On Windows only the HTTP server and a free port are here: no raw servers and no OpenSSL.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "transfer/names.h"

#ifndef _WIN32
#include "platform/posix/unique_fd.h"
#endif

namespace si::test {

#ifndef _WIN32
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing.
int listen_on_loopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw_errno("listening on 127.0.0.1");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace
#endif

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
HttpServer::HttpServer(const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
    if (!server_->is_valid())
        throw std::runtime_error("the HTTPS test server does not accept " + cert_file.string());
}
#endif

HttpServer::~HttpServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void HttpServer::start() {
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        peers_.emplace(request.remote_addr, request.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    // The socket already listens, so clients may connect before the loop below accepts.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a loop that is already running: one called before the loop has begun
    // would be lost and the destructor would wait for ever.
    while (!server_->is_running())
        std::this_thread::yield();
}

std::string HttpServer::url(std::string_view path, std::string_view host) const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
}

std::size_t HttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

// ---------------------------------------------------------------------------------------------

#ifndef _WIN32
RawServer::RawServer(std::string response, After after)
    : response_(std::move(response)), after_(after) {
    listen_fd_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    // Wakes the accept() below.
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawServer::serve() {
    while (!stopping_) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        platform::posix::UniqueFd owner(client);
        ++connections_;
        serve_one(client);
    }
}

void RawServer::serve_one(int client) {
    // Read the request head; a client that sends nothing for 5 s is given up.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0 || stopping_)
            return;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    std::size_t sent = 0;
    while (sent < response_.size()) {
        const ssize_t put =
            ::send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return;
        sent += static_cast<std::size_t>(put);
    }
    if (after_ == After::reset) {
        // A zero linger time makes the close below send an RST.
        const linger abort_on_close{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        return;
    }
    if (after_ == After::stall) {
        // Hold the connection open, silent, until the client closes it or the server stops.
        while (!stopping_) {
            pollfd waiting{client, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, 100);
            if (ready < 0)
                return;
            if (ready > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    }
}
#endif

std::string installer_body(const std::string& name) {
    const std::string saved = complete_name(name, name);
    std::string magic = "MZ";
    if (saved.ends_with(".msi"))
        magic = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    else if (saved.ends_with(".zip"))
        magic = "PK";
    return magic + "content of " + name;
}

void add_installer_routes(HttpServer& server) {
    server.routes().Get(
        R"(/files/(.+))", [](const httplib::Request& request, httplib::Response& response) {
            // "?as=<saved name>" stands for a catalogue name whose own ending decides the kind.
            const std::string name =
                request.has_param("as") ? request.get_param_value("as") : request.matches[1].str();
            response.set_content(installer_body(name), "application/octet-stream");
        });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
}

std::string with_server_url(std::string text, const HttpServer& server) {
    const std::string placeholder = "$SERVER";
    const std::string base = server.url("");
    for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos;) {
        text.replace(at, placeholder.size(), base);
        at += base.size();
    }
    return text;
}

#ifdef _WIN32
int unused_port() {
    // Winsock is started by the HTTP library.
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("socket: error " + std::to_string(WSAGetLastError()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int error = WSAGetLastError();
    ::closesocket(s);
    if (!bound)
        throw std::runtime_error("binding on 127.0.0.1: error " + std::to_string(error));
    return ntohs(address.sin_port);
}
#else
int unused_port() {
    int port = 0;
    platform::posix::UniqueFd socket(listen_on_loopback(&port));
    return port;
}
#endif

// ---------------------------------------------------------------------------------------------

#ifndef _WIN32
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void openssl_failed(const char* what) {
    throw std::runtime_error(std::string("making the test certificates: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        openssl_failed("EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, context, nid, value);
    if (!extension)
        openssl_failed(value);
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added)
        openssl_failed("X509_add_ext");
}

// A certificate for `key`, signed by `issuer_key` under `issuer` (itself when null). A
// server certificate names its hosts in `subject_alt_names` ("IP:...,DNS:...").
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                     EVP_PKEY* issuer_key, bool is_ca, const char* subject_alt_names) {
    Cert cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) ||
        !X509_set_pubkey(cert.get(), key))
        openssl_failed("X509 fields");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                    0) ||
        !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject))
        openssl_failed("X509 names");

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
    if (issuer)
        add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), &context, NID_subject_alt_name, subject_alt_names);
    }
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
        openssl_failed("X509_sign");
    return cert;
}

std::unique_ptr<std::FILE, FileClose> open_output(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw_errno("writing " + path.string());
    return file;
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
    auto file = open_output(path);
    if (!PEM_write_X509(file.get(), cert))
        openssl_failed("PEM_write_X509");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    auto file = open_output(path);
    if (!PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        openssl_failed("PEM_write_PrivateKey");
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& dir)
    : ca_file(dir / "ca.pem"),
      server_cert(dir / "server.pem"),
      server_key(dir / "server.key"),
      other_host_cert(dir / "other-host.pem"),
      other_host_key(dir / "other-host.key"),
      self_signed_cert(dir / "self-signed.pem"),
      self_signed_key(dir / "self-signed.key") {
    constexpr const char* loopback_names = "IP:127.0.0.1,DNS:localhost";

    const Key ca_key = new_key();
    const Cert ca = new_certificate(ca_key.get(), "Test CA", 1, nullptr, nullptr, true, nullptr);
    write_certificate(ca_file, ca.get());

    const Key server = new_key();
    write_certificate(server_cert, new_certificate(server.get(), "127.0.0.1", 2, ca.get(),
                                                   ca_key.get(), false, loopback_names)
                                       .get());
    write_key(server_key, server.get());

    const Key other = new_key();
    write_certificate(other_host_cert, new_certificate(other.get(), "other.example", 3, ca.get(),
                                                       ca_key.get(), false, "DNS:other.example")
                                           .get());
    write_key(other_host_key, other.get());

    const Key self = new_key();
    write_certificate(
        self_signed_cert,
        new_certificate(self.get(), "127.0.0.1", 4, nullptr, nullptr, false, loopback_names).get());
    write_key(self_signed_key, self.get());
}

#endif

}  // namespace si::test
