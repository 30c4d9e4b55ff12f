#include "file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "bench_common.h"

namespace si::bench {

namespace {

bool send_all(int fd, const std::string& data, int flags) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool wants_close(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.find("\r\nconnection: close") != std::string::npos ||
           head.find(" http/1.0\r\n") != std::string::npos;
}

// Answers one request; false when the connection is to be closed.
bool answer(int client, const std::filesystem::path& root, const std::string& head) {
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
        return send_all(client, missing, 0) && !close_after;
    }

    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(info.st_size) + "\r\n" + (close_after ? "Connection: close\r\n" : "") +
        "\r\n";
    // MSG_MORE keeps the head in the socket until the body follows, so a small file goes out
    // in one segment.
    bool ok = send_all(client, header, info.st_size > 0 ? MSG_MORE : 0);
    off_t offset = 0;
    while (ok && offset < info.st_size) {
        const ssize_t n =
            ::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
    }
    ::close(file);
    return ok && !close_after;
}

void serve_connection(int client, std::filesystem::path root) {
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char buffer[16 * 1024];
    for (;;) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || pending.size() > 64 * 1024) {
                ::close(client);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        if (!answer(client, root, head))
            break;
    }
    ::close(client);
}

[[noreturn]] void serve(int listener, const std::filesystem::path& root) {
    // The server goes when the benchmark does, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            ::_exit(3);
        }
        std::thread(serve_connection, client, root).detach();
    }
}

}  // namespace

FileServer::FileServer(std::filesystem::path root) {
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
        serve(listener, root);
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
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

}  // namespace si::bench
