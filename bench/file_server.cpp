#include "file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace si::bench {

namespace {

// One client's connection, plain or inside TLS.
struct Connection {
    int fd = -1;
    SSL* tls = nullptr;

    ssize_t receive(char* buffer, std::size_t size) const {
        if (tls) {
            const int n = SSL_read(tls, buffer, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, size, 0);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    bool send_all(const char* data, std::size_t size, int flags) const {
        std::size_t sent = 0;
        while (sent < size) {
            ssize_t n;
            if (tls) {
                n = SSL_write(tls, data + sent, static_cast<int>(size - sent));
            } else {
                n = ::send(fd, data + sent, size - sent, flags | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_all(const std::string& data, int flags) const {
        return send_all(data.data(), data.size(), flags);
    }

    // The body of `file`: straight from the page cache over plain TCP, in pieces through TLS.
    bool send_file(int file, off_t size) const {
        off_t offset = 0;
        if (!tls) {
            while (offset < size) {
                const ssize_t n =
                    ::sendfile(fd, file, &offset, static_cast<std::size_t>(size - offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
            }
            return true;
        }
        std::vector<char> piece(256 * 1024);
        while (offset < size) {
            const ssize_t n = ::pread(file, piece.data(), piece.size(), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !send_all(piece.data(), static_cast<std::size_t>(n), 0))
                return false;
            offset += n;
        }
        return true;
    }
};

bool wants_close(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.find("\r\nconnection: close") != std::string::npos ||
           head.find(" http/1.0\r\n") != std::string::npos;
}

// Answers one request; false when the connection is to be closed.
bool answer(const Connection& client, const std::filesystem::path& root, const std::string& head) {
    const std::size_t first_space = head.find(' ');
    const std::size_t second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos)
        return false;
    const std::string method = head.substr(0, first_space);
    std::string name = head.substr(first_space + 1, second_space - first_space - 1);
    if (!name.empty() && name.front() == '/')
        name.erase(0, 1);
    const bool close_after = wants_close(head);

    int file = -1;
    struct stat info {};
    if (method == "GET" && !name.empty() && name.find('/') == std::string::npos && name != "." &&
        name != "..") {
        file = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0 && (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(file);
            file = -1;
        }
    }
    if (file < 0) {
        const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        return client.send_all(missing, 0) && !close_after;
    }

    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(info.st_size) + "\r\n" + (close_after ? "Connection: close\r\n" : "") +
        "\r\n";
    // MSG_MORE keeps the head in the socket until the body follows, so a small file goes out
    // in one segment.
    const bool ok = client.send_all(header, info.st_size > 0 ? MSG_MORE : 0) &&
                    client.send_file(file, info.st_size);
    ::close(file);
    return ok && !close_after;
}

void serve_requests(const Connection& client, const std::filesystem::path& root) {
    std::string pending;
    char buffer[16 * 1024];
    for (;;) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = client.receive(buffer, sizeof buffer);
            if (n <= 0 || pending.size() > 64 * 1024)
                return;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        if (!answer(client, root, head))
            return;
    }
}

void serve_connection(int client, std::filesystem::path root, SSL_CTX* tls_context) {
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection connection{client, nullptr};
    if (tls_context) {
        connection.tls = SSL_new(tls_context);
        if (connection.tls && SSL_set_fd(connection.tls, client) == 1 &&
            SSL_accept(connection.tls) == 1) {
            serve_requests(connection, root);
            SSL_shutdown(connection.tls);
        }
        SSL_free(connection.tls);
    } else {
        serve_requests(connection, root);
    }
    ::close(client);
}

[[noreturn]] void serve(int listener, const std::filesystem::path& root, SSL_CTX* tls_context) {
    // The server goes when the benchmark does, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A client that goes mid-body must not end the server (TLS writes do not pass
    // MSG_NOSIGNAL).
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            ::_exit(3);
        }
        std::thread(serve_connection, client, root, tls_context).detach();
    }
}

}  // namespace

FileServer::FileServer(std::filesystem::path root) {
    start(root, nullptr);
}

FileServer::FileServer(std::filesystem::path root, const std::filesystem::path& certificate,
                       const std::filesystem::path& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        SSL_CTX_free(context);
        throw BenchError("cannot set up TLS with " + certificate.string() + ": " + reason);
    }
    scheme_ = "https";
    start(root, context);
    // The serving process has its own copy.
    SSL_CTX_free(context);
}

void FileServer::start(const std::filesystem::path& root, void* tls_context) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw BenchError(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listener);
        throw BenchError(std::string("listen on 127.0.0.1: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);

    child_ = ::fork();
    if (child_ < 0) {
        const int error = errno;
        ::close(listener);
        throw BenchError(std::string("fork: ") + std::strerror(error));
    }
    if (child_ == 0)
        serve(listener, root, static_cast<SSL_CTX*>(tls_context));
    ::close(listener);
}

FileServer::~FileServer() {
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string FileServer::url(std::string_view name) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    run_child_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       made.key.string(), "-out", made.certificate.string()});
    return made;
}

}  // namespace si::bench
