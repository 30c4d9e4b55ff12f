#include "platform/process.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base_dir.h"
#include "platform/windows/process_internal.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using si::platform::FileHold;
using si::platform::ProcessError;
using si::platform::start_and_wait;
using si::platform::win32::narrow;

TEST(StartAndWait, RunsTheHeldProgramAndReturnsItsExitCode) {
    si::test::TempDir temp;
    for (const wchar_t* name : {L"program.exe", L"with spaces \u00e9\u65e5.exe"}) {
        const fs::path path = temp.path() / name;
        fs::copy_file(si::test::fixture("program.exe"), path);
        FileHold hold(path);
        EXPECT_EQ(start_and_wait(hold), 7) << narrow(path.wstring());
    }
}

// Once the program has exited, the file that ran is deleted through the hold, as a run job does.
TEST(StartAndWait, TheProgramThatRanIsDeletedAfterItExits) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"installer.exe";
    fs::copy_file(si::test::fixture("program.exe"), path);
    FileHold hold(path);
    ASSERT_EQ(start_and_wait(hold), 7);
    EXPECT_TRUE(hold.release_and_delete());
    EXPECT_FALSE(fs::exists(path));
}

TEST(StartAndWait, ChildRunsInOurCurrentDirectoryWithoutArguments) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"probe.exe";
    fs::copy_file(si::test::probe_exe(), path);
    FileHold hold(path);
    // The probe answers 7 only when started with no arguments at all.
    ASSERT_EQ(start_and_wait(hold), 7);
    const fs::path cwd = fs::current_path();
    EXPECT_TRUE(fs::equivalent(
        si::platform::win32::widen(si::test::read_file(temp.path() / L"started.txt")), cwd));
}

TEST(StartAndWait, RelativePathIsStartedFromWhereItLies) {
    const fs::path relative = fs::relative(si::test::fixture("program.exe"));
    ASSERT_TRUE(relative.is_relative());
    FileHold hold(relative);
    EXPECT_EQ(start_and_wait(hold), 7);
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
            const std::string prefix = "Cannot start " + narrow(path.wstring()) + ": ";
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
    EXPECT_EQ(start_and_wait(hold), 0);
    EXPECT_TRUE(fs::exists(payload)) << narrow(payload.wstring());
}

TEST(StartAndWait, ABrokenPackageFailsThroughMsiexecsExitCode) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"broken.msi";
    std::ofstream(path, std::ios::binary) << "not a package";
    FileHold hold(path);
    // msiexec itself starts; it answers with a non-zero exit code, which the caller may
    // report or ignore. ERROR_INSTALL_PACKAGE_OPEN_FAILED (1619) or ERROR_INSTALL_PACKAGE_INVALID.
    EXPECT_NE(start_and_wait(hold), 0);
}

TEST(ShellExecuteAndWait, WaitsForTheProcessAndReturnsItsExitCode) {
    // The elevation path: Wine does no elevation, so "runas" simply starts the program, which
    // is enough to check the handle that is waited for.
    EXPECT_EQ(si::platform::win32::shell_execute_and_wait(si::test::fixture("program.exe"), L"",
                                                          L"runas"),
              7);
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

}  // namespace
