// Serves the files of a folder over HTTP and HTTPS on 127.0.0.1, for tests of the Windows program
// running under Wine, which cannot start the test servers itself:
//
//   serve_folder FOLDER OUT_DIR
//
// "/files/<name>" answers the bytes of FOLDER/<name> (404 when there is none), "/redirect/<name>"
// redirects there. It writes a throwaway CA and the servers' certificates into OUT_DIR, then the
// line "<http port> <https port>" into OUT_DIR/ports, and serves until its standard input ends.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "temp_dir.h"
#include "test_servers.h"

namespace {

namespace fs = std::filesystem;

void add_folder_routes(si::test::HttpServer& server, const fs::path& folder) {
    server.routes().Get(R"(/files/([^/]+))", [folder](const httplib::Request& request,
                                                      httplib::Response& response) {
        const fs::path file = folder / request.matches[1].str();
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            response.status = 404;
            return;
        }
        response.set_content(si::test::read_file(file), "application/octet-stream");
    });
    server.routes().Get(R"(/redirect/([^/]+))",
                        [](const httplib::Request& request, httplib::Response& response) {
                            response.set_redirect("/files/" + request.matches[1].str());
                        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: serve_folder FOLDER OUT_DIR\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const fs::path out = argv[2];
    try {
        fs::create_directories(out);
        const si::test::TestCertificates certificates(out);
        si::test::HttpServer http;
        si::test::HttpServer https(certificates.server_cert, certificates.server_key);
        add_folder_routes(http, folder);
        add_folder_routes(https, folder);
        http.start();
        https.start();
        {
            std::ofstream ports(out / "ports.tmp");
            ports << http.port() << ' ' << https.port() << '\n';
        }
        fs::rename(out / "ports.tmp", out / "ports");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serve_folder: %s\n", e.what());
        return 1;
    }
    return 0;
}
