#pragma once

// Servers on 127.0.0.1 for network tests, and a test certificate authority. Nothing here
// reaches beyond the loopback interface.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace si::test {

// An HTTP server, or with a certificate an HTTPS server, on 127.0.0.1 and a port of the
// system's choosing. Register handlers on routes(), then start(); the destructor stops it.
class HttpServer {
  public:
    HttpServer();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    HttpServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
#endif
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    httplib::Server& routes() {
        return *server_;
    }
    void start();

    int port() const {
        return port_;
    }
    // "http://127.0.0.1:<port><path>" ("https://" with a certificate); `host` replaces
    // 127.0.0.1, e.g. "localhost".
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    // How many client connections have sent at least one request so far.
    std::size_t connections() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, int>> peers_;
};

#ifndef _WIN32
// A server that answers every connection with canned bytes, for answers no real server
// gives: a body cut off early, a connection that stalls. Connections are served one after
// another. For each one it reads the request head, sends `response`, and then either closes
// the connection or holds it open without sending anything until the client goes away or
// the server stops, or resets it (an RST instead of an orderly close).
class RawServer {
  public:
    enum class After { close, stall, reset };

    explicit RawServer(std::string response, After after = After::close);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t connections() const { return connections_; }
    // The request heads received, in order, each up to and including its blank line.
    std::vector<std::string> requests() const;

  private:
    void serve();
    void serve_one(int client);

    std::string response_;
    After after_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
#endif

// Routes for tests that download installers: "/files/<name>" answers installer_body(name)
// ("/files/<name>?as=<other>" answers installer_body(other)), "/missing" answers 404.
void add_installer_routes(HttpServer& server);

// "content of <name>" after the first bytes of the kind of file that a download from a URL
// ending in `name` is saved as ("MZ" for a program, the compound-file signature for a
// package, "PK" for an archive), so that it passes the download's check of its kind.
std::string installer_body(const std::string& name);

// `text` (a catalogue, say) with every "$SERVER" replaced by the server's base URL.
std::string with_server_url(std::string text, const HttpServer& server);

// A port on 127.0.0.1 where nothing listens (bound once, then released), for "connection
// refused".
int unused_port();

#ifndef _WIN32
// A throwaway certificate authority and server certificates signed by it, written as PEM
// files into `dir`:
// - ca_file: the authority, to trust through a CA bundle option;
// - server_cert/server_key: for 127.0.0.1 and "localhost";
// - other_host_cert/other_host_key: signed by the same authority, for "other.example" only;
// - self_signed_cert/self_signed_key: for 127.0.0.1 and "localhost", signed by itself.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& dir);

    std::filesystem::path ca_file;
    std::filesystem::path server_cert, server_key;
    std::filesystem::path other_host_cert, other_host_key;
    std::filesystem::path self_signed_cert, self_signed_key;
};
#endif

}  // namespace si::test
