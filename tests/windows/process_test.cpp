#include "platform/process.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base_dir.h"
#include "platform/windows/process_internal.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using si::platform::exit_code_text;
using si::platform::ExitCode;
using si::platform::FileHold;
using si::platform::is_exit_code;
using si::platform::ProcessError;
using si::platform::split_arguments;
using si::platform::start_and_wait;
using si::platform::StartOptions;
using si::platform::win32::narrow;
using si::platform::win32::UniqueHandle;

TEST(StartAndWait, RunsTheHeldProgramAndReturnsItsExitCode) {
    si::test::TempDir temp;
    for (const wchar_t* name : {L"program.exe", L"with spaces \u00e9\u65e5.exe"}) {
        const fs::path path = temp.path() / name;
        fs::copy_file(si::test::fixture("program.exe"), path);
        FileHold hold(path);
        EXPECT_EQ(start_and_wait(hold), 7u) << narrow(path.wstring());
    }
}

// Once the program has exited, the file that ran is deleted through the hold, as a run job does.
TEST(StartAndWait, TheProgramThatRanIsDeletedAfterItExits) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"installer.exe";
    fs::copy_file(si::test::fixture("program.exe"), path);
    FileHold hold(path);
    ASSERT_EQ(start_and_wait(hold), 7u);
    EXPECT_TRUE(hold.release_and_delete());
    EXPECT_FALSE(fs::exists(path));
}

TEST(StartAndWait, ChildRunsInOurCurrentDirectoryWithoutArguments) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"probe.exe";
    fs::copy_file(si::test::probe_exe(), path);
    FileHold hold(path);
    // The probe answers 7 only when started with no arguments at all.
    ASSERT_EQ(start_and_wait(hold), 7u);
    const fs::path cwd = fs::current_path();
    EXPECT_TRUE(fs::equivalent(
        si::platform::win32::widen(si::test::read_file(temp.path() / L"started.txt")), cwd));
}

TEST(StartAndWait, RelativePathIsStartedFromWhereItLies) {
    const fs::path relative = fs::relative(si::test::fixture("program.exe"));
    ASSERT_TRUE(relative.is_relative());
    FileHold hold(relative);
    EXPECT_EQ(start_and_wait(hold), 7u);
}

TEST(StartAndWait, AFileThatIsNoProgramFailsWithTheSystemsReason) {
    si::test::TempDir temp;
    for (const wchar_t* name : {L"text.exe", L"empty.exe"}) {
        const fs::path path = temp.path() / name;
        std::ofstream(path, std::ios::binary) << (name[0] == L't' ? "not a program\n" : "");
        FileHold hold(path);
        try {
            start_and_wait(hold);
            ADD_FAILURE() << narrow(path.wstring()) << " was started";
        } catch (const ProcessError& e) {
            const std::string prefix = "cannot start " + narrow(path.wstring()) + ": ";
            const std::string what = e.what();
            EXPECT_EQ(what.substr(0, prefix.size()), prefix) << what;
            EXPECT_GT(what.size(), prefix.size()) << what;
        }
    }
}

TEST(StartAndWait, APackageIsInstalledThroughMsiexecAndWaitedFor) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"Package \u00fc.MSI";  // the extension in any case
    fs::copy_file(si::test::fixture("signed.msi"), path);
    wchar_t program_files[MAX_PATH];
    ASSERT_TRUE(ExpandEnvironmentStringsW(L"%ProgramW6432%", program_files, MAX_PATH));
    const fs::path payload = fs::path(program_files) / L"SI Test Package" / L"payload.txt";
    std::error_code ignored;
    fs::remove(payload, ignored);

    FileHold hold(path);
    // msiexec shows the package's own dialogs; Wine's headless msiexec runs them to the end
    // by itself, so the installation completes without anybody at the desktop.
    EXPECT_EQ(start_and_wait(hold), 0u);
    EXPECT_TRUE(fs::exists(payload)) << narrow(payload.wstring());
}

TEST(StartAndWait, ABrokenPackageFailsThroughMsiexecsExitCode) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"broken.msi";
    std::ofstream(path, std::ios::binary) << "not a package";
    FileHold hold(path);
    // msiexec itself starts; it answers with a non-zero exit code, which the caller may
    // report or ignore. ERROR_INSTALL_PACKAGE_OPEN_FAILED (1619) or ERROR_INSTALL_PACKAGE_INVALID.
    EXPECT_NE(start_and_wait(hold), 0u);
}

TEST(ShellExecuteAndWait, WaitsForTheProcessAndReturnsItsExitCode) {
    // The elevation path: Wine does no elevation, so "runas" simply starts the program, which
    // is enough to check the handle that is waited for.
    EXPECT_EQ(si::platform::win32::shell_execute_and_wait(si::test::fixture("program.exe"), L"",
                                                          L"runas"),
              7u);
    EXPECT_THROW(si::platform::win32::shell_execute_and_wait(
                     fs::temp_directory_path() / L"si-no-such-program.exe", L"", L"runas"),
                 ProcessError);
}

// The wait for an installer can last for hours. A thread that kept its single-threaded COM
// apartment that long without pumping messages would stall every COM caller that wants it, so
// the apartment ends as soon as the shell has started the process; a caller's own apartment is
// left as it was.
TEST(ShellExecuteAndWait, EndsTheComApartmentBeforeTheWait) {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    std::thread([&] {
        const auto process =
            si::platform::win32::shell_execute(si::test::fixture("program.exe"), L"", L"open");
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        WaitForSingleObject(process.get(), INFINITE);
    }).join();
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        const auto process =
            si::platform::win32::shell_execute(si::test::fixture("program.exe"), L"", L"open");
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
        WaitForSingleObject(process.get(), INFINITE);
        CoUninitialize();
    }).join();
}

TEST(CommandLines, AreTheQuotedFullPaths) {
    using si::platform::win32::msiexec_command_line;
    using si::platform::win32::program_command_line;
    EXPECT_EQ(program_command_line(L"C:\\dir with space\\setup.exe"),
              L"\"C:\\dir with space\\setup.exe\"");
    EXPECT_EQ(msiexec_command_line(L"C:\\windows\\system32\\msiexec.exe", L"C:\\a b\\p.msi"),
              L"\"C:\\windows\\system32\\msiexec.exe\" /i \"C:\\a b\\p.msi\"");
}

// The arguments follow after one space, or nothing does; the shell gets the same without the
// program, which it quotes itself.
TEST(CommandLines, CarryTheArgumentsAsTheyStand) {
    struct Case {
        const wchar_t* file;
        const wchar_t* arguments;
        const wchar_t* program;
        const wchar_t* command_line;
        const wchar_t* parameters;
    };
    const wchar_t* const msiexec = L"C:\\windows\\system32\\msiexec.exe";
    for (const Case& c : {
             Case{L"C:\\a b\\setup.exe", L"", L"C:\\a b\\setup.exe", L"\"C:\\a b\\setup.exe\"",
                  L""},
             Case{L"C:\\a b\\setup.exe", L"/S /D=C:\\Program Files\\X", L"C:\\a b\\setup.exe",
                  L"\"C:\\a b\\setup.exe\" /S /D=C:\\Program Files\\X",
                  L"/S /D=C:\\Program Files\\X"},
             Case{L"C:\\a b\\setup.exe", L" \"x\" ", L"C:\\a b\\setup.exe",
                  L"\"C:\\a b\\setup.exe\"  \"x\" ", L" \"x\" "},
             Case{L"C:\\a b\\p.MSI", L"", msiexec,
                  L"\"C:\\windows\\system32\\msiexec.exe\" /i \"C:\\a b\\p.MSI\"",
                  L"/i \"C:\\a b\\p.MSI\""},
             Case{L"C:\\a b\\p.msi", L"/qn INSTALLDIR=\"C:\\x y\"", msiexec,
                  L"\"C:\\windows\\system32\\msiexec.exe\" /i \"C:\\a b\\p.msi\" /qn "
                  L"INSTALLDIR=\"C:\\x y\"",
                  L"/i \"C:\\a b\\p.msi\" /qn INSTALLDIR=\"C:\\x y\""},
         }) {
        const auto launch = si::platform::win32::launch_of(c.file, c.arguments, msiexec);
        EXPECT_EQ(launch.program.wstring(), c.program) << narrow(c.file);
        EXPECT_EQ(launch.command_line, c.command_line) << narrow(c.file);
        EXPECT_EQ(launch.parameters, c.parameters) << narrow(c.file);
    }
}

TEST(CommandLines, PackagesAreTheMsiExtensionInAnyCase) {
    using si::platform::win32::is_msi_package;
    struct Case {
        const wchar_t* name;
        bool msi;
    };
    for (const Case& c :
         {Case{L"a.msi", true}, Case{L"a.MSI", true}, Case{L"C:\\x.y\\a.Msi", true},
          Case{L"a.msi.exe", false}, Case{L"a.exe", false}, Case{L"msi", false},
          Case{L"a.msix", false}, Case{L"a.ms", false}, Case{L"C:\\a.msi\\b", false}})
        EXPECT_EQ(is_msi_package(c.name), c.msi) << narrow(c.name);
}

// --- Arguments, exit codes and the process tree, with the stand-in installer ----------------

fs::path fake_installer_exe() {
    return fs::path(SI_FAKE_INSTALLER).make_preferred();
}

// A copy of the stand-in installer in a folder of its own, so that what it writes beside itself
// (".args", ".grandchild") belongs to one test.
class FakeInstaller {
  public:
    FakeInstaller() : path_(temp_.path() / L"setup.exe") {
        fs::copy_file(fake_installer_exe(), path_);
    }
    ~FakeInstaller() { wait_for_copies(); }
    FakeInstaller(const FakeInstaller&) = delete;
    FakeInstaller& operator=(const FakeInstaller&) = delete;

    const fs::path& path() const { return path_; }
    fs::path beside(const wchar_t* suffix) const { return path_.wstring() + suffix; }

    ExitCode run(const std::string& arguments, bool wait_for_tree = false) const {
        FileHold hold(path_);
        return start_and_wait(hold, StartOptions{arguments, wait_for_tree});
    }

    // The arguments of its last run, as its C runtime split them.
    std::vector<std::string> received() const {
        const std::string text = si::test::read_file(beside(L".args"));
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Until no process runs this copy any more: one that outlives the test would keep the file,
    // and its folder, from being removed.
    void wait_for_copies() const {
        const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
             more = Process32NextW(snapshot.get(), &entry)) {
            const UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                   FALSE, entry.th32ProcessID));
            if (!process)
                continue;
            wchar_t image[MAX_PATH * 4];
            DWORD size = MAX_PATH * 4;
            std::error_code ec;
            if (QueryFullProcessImageNameW(process.get(), 0, image, &size) &&
                fs::equivalent(image, path_, ec))
                WaitForSingleObject(process.get(), 60 * 1000);
        }
    }

  private:
    si::test::TempDir temp_;
    fs::path path_;
};

TEST(StartAndWait, ReturnsAllThirtyTwoBitsOfTheExitCode) {
    FakeInstaller fake;
    // The installers' own codes, STILL_ACTIVE (259, which a wait that polls the exit code would
    // take for a running process), and the codes that need the top bit: an NTSTATUS such as
    // an access violation, and all bits set.
    for (const ExitCode code :
         {0u, 259u, 1602u, 1603u, 1618u, 1641u, 3010u, 0x80000000u, 0xC0000005u, 0xFFFFFFFFu}) {
        for (const bool tree : {false, true}) {
            const ExitCode reported = fake.run("--exit " + std::to_string(code), tree);
            EXPECT_EQ(reported, code) << "tree " << tree;
            EXPECT_TRUE(is_exit_code(reported, code)) << code;
        }
    }
    // Windows keeps all bits: 3010 is not the byte that POSIX would keep of it.
    EXPECT_FALSE(is_exit_code(194, 3010));
    EXPECT_FALSE(is_exit_code(3010, 194));
}

TEST(ExitCodeText, IsTheSystemsTextWhereItHasOne) {
    // Wine's message table has these; it lacks 3010 (ERROR_SUCCESS_REBOOT_REQUIRED), which
    // Windows has.
    std::vector<ExitCode> with_text{0, 1602, 1603, 1618, 1641};
    if (!si::platform::win32::running_under_wine())
        with_text.push_back(3010);
    for (const ExitCode code : with_text) {
        const std::string text = exit_code_text(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        EXPECT_NE(text.back(), '\r') << code;
    }
    // The customer bit: no system code has it, so no system text exists for it.
    EXPECT_EQ(exit_code_text(0x20000001u), "");
}

// Strings that CommandLineToArgvW and the C runtime split alike. Left out: two double quotes
// inside a quoted part with more after them ("\"a\"\"b\" c"): CommandLineToArgvW then ends the
// quoted part (one argument, a"b c), while Wine's msvcrt and split_arguments keep it open
// (a"b, then c).
const char* const kArgumentStrings[] = {
    "",
    "/S",
    "plain  two\tthree",
    "  leading and trailing  ",
    "\"with spaces\" next",
    "say \\\"hi\\\"",
    "\"a \\\"quoted\\\" word\"",
    "\"C:\\Program Files\\\\\" after",
    "a\\\\\\\"b",
    "a\\\\b\\c",
    "a\\\\\\\\\"b c\"",
    "trailing\\",
    "\"\" x \"\"",
    "\"a\"\"b\"",
    "a\"b\"c d",
    "\"unterminated x",
    "/S /D=C:\\Program Files\\X",
};

TEST(SplitArguments, AgreesWithCommandLineToArgvW) {
    for (const char* arguments : kArgumentStrings) {
        // CommandLineToArgvW takes the first word for the program, by rules of its own.
        const std::wstring line = L"program.exe " + si::platform::win32::widen(arguments);
        int count = 0;
        std::unique_ptr<wchar_t*, decltype(&LocalFree)> argv(
            CommandLineToArgvW(line.c_str(), &count), &LocalFree);
        ASSERT_TRUE(argv) << arguments;
        std::vector<std::string> windows;
        for (int i = 1; i < count; ++i)
            windows.push_back(narrow(argv.get()[i]));
        EXPECT_EQ(split_arguments(arguments), windows) << arguments;
    }
}

// What a program's C runtime makes of its command line, which is what split_arguments
// follows, the strings where CommandLineToArgvW differs included.
TEST(StartAndWait, TheProgramReceivesTheArgumentsAsTheySplit) {
    FakeInstaller fake;
    std::vector<const char*> strings(std::begin(kArgumentStrings), std::end(kArgumentStrings));
    strings.insert(strings.end(), {"\"a\"\"b\" c", "\"\"\"\" x", "\"a\"\"\" b"});
    for (const char* arguments : strings) {
        ASSERT_EQ(fake.run(arguments), 0u) << arguments;
        EXPECT_EQ(fake.received(), split_arguments(arguments)) << arguments;
    }
}

// With SI_ECHO_COMMAND_LINE set, a copy of this test program that a test below starts writes
// its command line (UTF-8) into that file and exits, before any test runs.
const bool kEchoed = [] {
    wchar_t target[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"SI_ECHO_COMMAND_LINE", target, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4)
        return false;
    std::ofstream(fs::path(target), std::ios::binary) << narrow(GetCommandLineW());
    ExitProcess(0);
}();

// A copy of this program, started while this is alive, writes its command line into `file()`.
class CommandLineEcho {
  public:
    CommandLineEcho() : program_(temp_.path() / L"echo \u00e9.exe"), file_(temp_.path() / L"line") {
        wchar_t self[MAX_PATH * 4];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        fs::copy_file(fs::path(std::wstring(self, n)), program_);
        SetEnvironmentVariableW(L"SI_ECHO_COMMAND_LINE", file_.c_str());
    }
    ~CommandLineEcho() { SetEnvironmentVariableW(L"SI_ECHO_COMMAND_LINE", nullptr); }
    CommandLineEcho(const CommandLineEcho&) = delete;
    CommandLineEcho& operator=(const CommandLineEcho&) = delete;

    const fs::path& program() const { return program_; }
    std::string line() const { return si::test::read_file(file_); }

  private:
    si::test::TempDir temp_;
    fs::path program_;
    fs::path file_;
};

TEST(StartAndWait, TheArgumentsFollowTheQuotedPathAsTheyStand) {
    ASSERT_FALSE(kEchoed);
    CommandLineEcho echo;
    const std::string program = narrow(si::test::quoted(fs::absolute(echo.program())));
    // Nothing is added or taken away: not the spaces of an empty string or around the
    // arguments, not the quotes and backslashes, which only the program interprets.
    for (const std::string arguments :
         {"", "/S /D=C:\\Program Files\\X", "  two  spaces  ", "\"q\\\"uote\\\\\" \u00fc\u65e5"}) {
        FileHold hold(echo.program());
        ASSERT_EQ(start_and_wait(hold, StartOptions{arguments}), 0u) << arguments;
        EXPECT_EQ(echo.line(), arguments.empty() ? program : program + " " + arguments);
    }
}

// The elevated start gets the same arguments through the shell, which puts the program in
// front of them by itself.
TEST(ShellExecuteAndWait, TheParametersFollowTheProgramAsTheyStand) {
    CommandLineEcho echo;
    for (const std::string arguments : {"", "/S /D=C:\\Program Files\\X", "\"q\\\"uote\\\\\" x"}) {
        const auto launch = si::platform::win32::launch_of(
            echo.program(), si::platform::win32::widen(arguments), {});
        ASSERT_EQ(si::platform::win32::shell_execute_and_wait(echo.program(), launch.parameters,
                                                              L"runas"),
                  0u);
        const std::string line = echo.line();
        ASSERT_FALSE(line.empty()) << arguments;
        if (arguments.empty()) {
            EXPECT_NE(line.back(), ' ') << line;
        } else {
            ASSERT_GT(line.size(), arguments.size()) << line;
            EXPECT_EQ(line.substr(line.size() - arguments.size() - 1), " " + arguments);
        }
    }
}

TEST(StartAndWait, WaitsForTheProcessesTheInstallerStartedOnlyWhenAsked) {
    for (const bool tree : {true, false}) {
        FakeInstaller fake;
        // The copy it leaves behind writes its file 1.5 s after the installer has exited.
        ASSERT_EQ(fake.run("--exit 3010 --grandchild 1500", tree), 3010u);
        EXPECT_EQ(fs::exists(fake.beside(L".grandchild")), tree) << "tree " << tree;
    }
}

TEST(ShellExecuteAndWait, WaitsForTheTreeOfTheProcessItPutIntoIt) {
    FakeInstaller fake;
    // The shell hands over a running process; the installer waits a moment before it starts
    // its child, so that the child is started inside the tree (see shell_execute).
    std::ofstream(fake.beside(L".sleep")) << 500;
    si::platform::win32::ProcessTree tree;
    EXPECT_EQ(si::platform::win32::shell_execute_and_wait(
                  fake.path(), L"--exit 1641 --grandchild 1500", L"runas", &tree),
              1641u);
    // Wine does no elevation, so nothing refuses the assignment.
    EXPECT_TRUE(tree.holds_processes());
    EXPECT_TRUE(fs::exists(fake.beside(L".grandchild")));
}

// No notification comes for a process that had ended before it was put into the tree: the
// wait must still end.
TEST(ProcessTree, AProcessThatEndedBeforeItWasPutInIsNotWaitedForForever) {
    const fs::path program = si::test::fixture("program.exe");
    std::wstring command_line = si::test::quoted(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info));
    const UniqueHandle process(info.hProcess), thread(info.hThread);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 60 * 1000), WAIT_OBJECT_0);
    si::platform::win32::ProcessTree tree;
    tree.add(info.hProcess);  // Wine refuses a process that has ended; Windows may not
    tree.wait();
}

// --- Packages ---------------------------------------------------------------------------------

// The arguments reach msiexec: without the property its launch condition wants, the package
// fails (ERROR_INSTALL_FAILURE, 1603) and installs nothing; with it, and with a folder of the
// caller's choice, it installs there.
TEST(StartAndWait, APackagesArgumentsReachMsiexec) {
    si::test::TempDir temp;
    const fs::path package = temp.path() / L"conditional.msi";
    fs::copy_file(si::test::fixture("conditional.msi"), package);
    const fs::path target = temp.path() / L"Target dir";
    wchar_t program_files[MAX_PATH];
    ASSERT_TRUE(ExpandEnvironmentStringsW(L"%ProgramW6432%", program_files, MAX_PATH));
    const fs::path default_payload =
        fs::path(program_files) / L"SI Conditional Package" / L"payload.txt";

    struct Case {
        std::string arguments;
        ExitCode code;
        bool installs;
    };
    const Case cases[] = {
        {"/qn", 1603, false},
        {"/qn SIALLOW=1 INSTALLDIR=\"" + narrow(target.wstring()) + "\"", 0, true},
    };
    for (const Case& c : cases) {
        FileHold hold(package);
        EXPECT_EQ(start_and_wait(hold, StartOptions{c.arguments}), c.code) << c.arguments;
        EXPECT_EQ(fs::exists(target / L"payload.txt"), c.installs) << c.arguments;
        EXPECT_FALSE(fs::exists(default_payload)) << c.arguments;
    }
    // Uninstalled again, so that a second run in the same prefix installs afresh. Wine's
    // msiexec does not remember where it installed, so it is told again.
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const fs::path msiexec = fs::path(system) / L"msiexec.exe";
    EXPECT_EQ(si::test::run_process(msiexec, si::test::quoted(msiexec) + L" /x " +
                                                 si::test::quoted(package) + L" /qn INSTALLDIR=" +
                                                 si::test::quoted(target))
                  .exit_code,
              0u);
    EXPECT_FALSE(fs::exists(target / L"payload.txt"));
}

}  // namespace
