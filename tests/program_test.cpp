// The program as a whole, run as a child process: how it starts and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "temp_dir.h"
#include "test_servers.h"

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

// The tests' own environment, with Qt's offscreen platform.
QProcessEnvironment offscreen() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
}

Outcome run(const fs::path& program, const QStringList& arguments, int timeout_ms,
            const QProcessEnvironment& environment = offscreen()) {
    QProcess process;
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

// Without a desktop to open the window on, the program says so in one line and ends, instead
// of Qt's abort.
struct NoDesktop {
    const char* label;
    const char* display;  // DISPLAY; nullptr: not set
    const char* says;
};

class NoDesktopTest : public testing::TestWithParam<NoDesktop> {};

TEST_P(NoDesktopTest, EndsWithOneLineThatSaysWhatIsMissing) {
    ProgramCopy copy;
    copy.write_catalogue(R"({"Main": {"a": "https://example.invalid/a.exe"}})");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    if (GetParam().display)
        environment.insert("DISPLAY", GetParam().display);

    const Outcome outcome = run(copy.program(), {}, 20000, environment);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit) << outcome.error_output;
    EXPECT_EQ(outcome.exit_code, 1);
    // The last line is the program's own; Qt may have said why it could not connect before.
    const std::string& text = outcome.error_output;
    ASSERT_FALSE(text.empty());
    const auto last = text.rfind('\n', text.size() - 2);
    const std::string line = text.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(line.starts_with("setup-installers: needs a graphical desktop: ")) << text;
    EXPECT_NE(line.find(GetParam().says), std::string::npos) << text;
    if (!GetParam().display) {
        EXPECT_EQ(text, line) << "more than one line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoDesktopTest,
    testing::Values(NoDesktop{"none", nullptr, "no X11 or Wayland display was found"},
                    // A display that is named but that nothing serves.
                    NoDesktop{"unreachable", ":4711", "could not be started (DISPLAY=:4711)"}),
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

// A download that fails, through the program's own window: the job ends with its final
// status, saves nothing, and the program then ends normally.
TEST(ProgramTest, AFailedDownloadEndsWithItsFinalStatusAndSavesNothing) {
    test::TempDir base;
    fs::create_directories(base.path() / "data");
    std::ofstream(base.path() / "data" / "installers.json")
        << R"({"Main": {"a": "http://127.0.0.1:1/a.exe"}})";

    const Outcome outcome =
        run(SI_EXIT_DRIVER_PATH, {QString::fromStdString(base.path()), "--final-status"}, 20000);
    ASSERT_TRUE(outcome.finished) << "the driver did not end";
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error_output;
    EXPECT_EQ(outcome.output, "Download finished: 1 of 1 failed\n") << outcome.error_output;
    EXPECT_FALSE(fs::exists(base.path() / "installers" / "a.exe"));
}

// --- The command line ------------------------------------------------------------------------

// Without any desktop at all: a command line that opened a window would fail to start.
QProcessEnvironment no_desktop() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    return environment;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CommandLineProgram, HelpVersionAndABadCommandLine) {
    ProgramCopy copy;
    copy.write_catalogue(R"({"Main": {}})");
    const struct {
        QStringList arguments;
        int status;
        const char* output;  // how standard output begins
        const char* error;   // all of standard error
    } cases[] = {
        {{"--help"}, 0, "Usage: setup-installers [options]\n", ""},
        {{"--version"}, 0, "setup-installers " SI_VERSION "\n", ""},
        {{"--download", "Main,Office"},
         2,
         "",
         "setup-installers: unknown category \"Office\" (the categories are Main, Gaming, "
         "Developing, Editing, Virtualization, or all)\n"},
        {{"--run", "extra"},
         2,
         "",
         "setup-installers: unexpected argument \"extra\" (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Outcome outcome = run(copy.program(), c.arguments, 20000, no_desktop());
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
        EXPECT_EQ(outcome.exit_code, c.status);
        EXPECT_TRUE(outcome.output.starts_with(c.output)) << outcome.output;
        EXPECT_EQ(outcome.error_output, c.error);
    }
    // No job ran, and the refusals were logged for whoever started it without a console.
    EXPECT_FALSE(fs::exists(copy.catalogue().parent_path().parent_path() / "installers"));
    const std::string log =
        read_text(copy.catalogue().parent_path().parent_path() / "setup-installers.log");
    EXPECT_NE(log.find("[setup-installers] setup-installers: unknown category \"Office\""),
              std::string::npos)
        << log;
}

// The real program, with no desktop, downloads and runs as the window would: the same
// checks (a real signature check refuses an unsigned installer, which stays), each status a
// line, failures on standard error, and everything in the log; a FIFO in place of the log
// costs a warning, not the job.
TEST(CommandLineProgram, DownloadsAndRunsWithoutAWindow) {
    test::HttpServer server;
    test::add_installer_routes(server);
    server.start();
    ProgramCopy copy;
    const fs::path base = copy.catalogue().parent_path().parent_path();
    copy.write_catalogue(test::with_server_url(
        R"({"Developing": {"tool": "$SERVER/files/tool.exe", "gone": "$SERVER/missing"}})",
        server));

    Outcome outcome =
        run(copy.program(), {"--download", "developing", "--run"}, 60000, no_desktop());
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.error_output;
    EXPECT_TRUE(outcome.output.starts_with("Preparing download...\nDownloading tool... (1/2)\n"))
        << outcome.output;
    EXPECT_NE(outcome.output.find("Download finished: 1 of 2 failed\n"), std::string::npos);
    EXPECT_NE(outcome.output.find("Processing tool.exe... (1/1)\n"), std::string::npos);
    EXPECT_NE(outcome.error_output.find("Error downloading gone.exe: "), std::string::npos);
    EXPECT_NE(outcome.error_output.find("Error processing tool.exe: "), std::string::npos)
        << outcome.error_output;
    EXPECT_TRUE(fs::exists(base / "installers" / "tool.exe"));  // refused, so kept

    const std::string log = read_text(base / "setup-installers.log");
    for (const char* line :
         {"[setup-installers] Started with --download developing --run",
          "[download] Download of Developing: 2 files into ",
          "[download] Error downloading gone.exe: ", "[run] Error processing tool.exe: ",
          "[run] Installation finished: ", "[setup-installers] Ended with exit status 1"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    fs::rename(base / "setup-installers.log", base / "kept.log");
    ASSERT_EQ(::mkfifo((base / "setup-installers.log").c_str(), 0600), 0);
    outcome = run(copy.program(),
                  {"--run", "--folder", QString::fromStdString((base / "installers").string())},
                  60000, no_desktop());
    ASSERT_TRUE(outcome.finished) << "a FIFO for a log held the program up";
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.error_output.rfind("Error writing the log: ", 0), 0u) << outcome.error_output;
    const auto warnings = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = outcome.error_output.find("Error writing the log", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(warnings(), 1u) << outcome.error_output;
    EXPECT_NE(outcome.output.find("Processing tool.exe... (1/1)\n"), std::string::npos);
}

}  // namespace
}  // namespace si
