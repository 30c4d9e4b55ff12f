#pragma once

// A static file server on 127.0.0.1 for the download benchmarks, serving the files of one
// folder by name ("/<name>") with Content-Length and keep-alive, bodies sent with sendfile()
// straight from the page cache, one thread per connection. It runs in a child process of its
// own, so that neither its threads nor its memory count towards the process being measured,
// and it serves our download job and the reference client alike.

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
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view name) const;

  private:
    int port_ = 0;
    pid_t child_ = -1;
};

}  // namespace si::bench
