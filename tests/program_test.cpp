// The program as a whole, run as a child process: how it starts and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace si {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool finished = false;
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    std::string error_output;
    std::string output;
};

Outcome run(const fs::path& program, const QStringList& arguments, int timeout_ms) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), arguments);
    Outcome outcome;
    outcome.finished = process.waitForFinished(timeout_ms);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished();
    }
    outcome.exit_code = process.exitCode();
    outcome.exit_status = process.exitStatus();
    outcome.error_output = process.readAllStandardError().toStdString();
    outcome.output = process.readAllStandardOutput().toStdString();
    return outcome;
}

// A copy of the program in a folder of its own, so that its catalogue can be anything.
class ProgramCopy {
  public:
    ProgramCopy() {
        fs::copy_file(SI_PROGRAM_PATH, program());
        fs::create_directories(dir_.path() / "data");
    }
    fs::path program() const { return dir_.path() / "setup-installers"; }
    fs::path catalogue() const { return dir_.path() / "data" / "installers.json"; }
    void write_catalogue(const std::string& text) const { std::ofstream(catalogue()) << text; }

  private:
    test::TempDir dir_;
};

struct BadStart {
    const char* label;
    const char* catalogue;  // nullptr: no file at all
    const char* problem;
};

class StartupFailureTest : public testing::TestWithParam<BadStart> {};

TEST_P(StartupFailureTest, EndsWithAMessageAndNoWindow) {
    ProgramCopy copy;
    if (GetParam().catalogue)
        copy.write_catalogue(GetParam().catalogue);
    // A program that opened its window would still be running when the time is up.
    const Outcome outcome = run(copy.program(), {}, 20000);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_NE(outcome.exit_code, 0);
    EXPECT_NE(outcome.error_output.find(copy.catalogue().string()), std::string::npos)
        << outcome.error_output;
    EXPECT_NE(outcome.error_output.find(GetParam().problem), std::string::npos)
        << outcome.error_output;
}

INSTANTIATE_TEST_SUITE_P(Catalogues, StartupFailureTest,
                         testing::Values(BadStart{"missing", nullptr, "No such file or directory"},
                                         BadStart{"invalid", "{\"Main\": ", "not valid JSON"},
                                         BadStart{"malformed", R"({"Gaming": ["steam"]})",
                                                  "\"Gaming\" is not an object"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ProgramTest, StartsWithAValidCatalogueAndKeepsRunning) {
    ProgramCopy copy;
    copy.write_catalogue(R"({"Main": {"a": "https://example.invalid/a.exe"}})");
    const Outcome outcome = run(copy.program(), {}, 1500);
    EXPECT_FALSE(outcome.finished) << outcome.error_output;
}

// A port on which connections are made but never answered: a fetch from it hangs.
class SilentPort {
  public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ProgramTest, ClosingTheMainWindowEndsTheProcessWhileADownloadIsStuck) {
    SilentPort server;
    test::TempDir base;
    fs::create_directories(base.path() / "data");
    std::ofstream(base.path() / "data" / "installers.json")
        << R"({"Main": {"stuck": "http://127.0.0.1:)" << server.port() << R"(/stuck.exe"}})";

    const Outcome outcome = run(SI_EXIT_DRIVER_PATH, {QString::fromStdString(base.path())}, 20000);
    ASSERT_TRUE(outcome.finished) << "the process did not end";
    EXPECT_EQ(outcome.output, "closing\n");
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error_output;
    // The transfer never completed, so nothing was saved under the installer's name.
    EXPECT_FALSE(fs::exists(base.path() / "installers" / "stuck.exe"));
}

}  // namespace
}  // namespace si
