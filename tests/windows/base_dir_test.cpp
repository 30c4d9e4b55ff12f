#include "platform/base_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using si::platform::win32::narrow;
using si::test::quoted;

TEST(BaseDir, IsTheFolderOfTheTestProgramItself) {
    const fs::path dir = si::platform::executable_dir();
    EXPECT_TRUE(dir.is_absolute()) << narrow(dir.wstring());
    EXPECT_TRUE(fs::equivalent(dir, fs::path(SI_TEST_BINARY_DIR)));
}

// The probe copied into a folder, started with another current directory, reports that
// folder: the base directory follows the executable, not where it was started from.
struct Placement {
    const char* label;
    std::wstring folder;  // relative to a fresh temporary folder; empty: see below
};

// A folder name that makes `base / name / probe.exe` exactly MAX_PATH - 1 characters long,
// the longest path a program can be started from: the module file name then fills the
// first buffer of executable_dir() but for its terminator.
std::wstring fill_to_max_path(const fs::path& base) {
    const size_t used = base.wstring().size() + 1 + 1 + std::wstring(L"probe.exe").size();
    return std::wstring(MAX_PATH - 1 - used, L'd');
}

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.label;
}

class BaseDirOfCopy : public ::testing::TestWithParam<Placement> {};

TEST_P(BaseDirOfCopy, ReportsTheFolderTheProgramLiesIn) {
    si::test::TempDir temp;
    const fs::path folder = temp.path() / (GetParam().folder.empty() ? fill_to_max_path(temp.path())
                                                                     : GetParam().folder);
    fs::create_directories(folder);
    const fs::path program = folder / L"probe.exe";
    fs::copy_file(si::test::probe_exe(), program);
    const fs::path out = temp.path() / L"out.txt";
    const fs::path elsewhere = temp.path() / L"cwd";
    fs::create_directory(elsewhere);

    const auto done = si::test::run_process(program, quoted(program) + L" base-dir " + quoted(out),
                                            nullptr, elsewhere);
    ASSERT_EQ(done.exit_code, 0u);
    if (GetParam().folder.empty()) {
        ASSERT_EQ(program.wstring().size(), MAX_PATH - 1u);
    }
    const std::string reported = si::test::read_file(out);
    EXPECT_EQ(reported, narrow(folder.wstring()));
    EXPECT_TRUE(fs::equivalent(fs::path(si::platform::win32::widen(reported)), folder));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BaseDirOfCopy,
    ::testing::Values(Placement{"plain", L"plain"}, Placement{"spaces", L"with spaces in name"},
                      Placement{"non_ascii", L"Pr\u00fcfung \u00e9t\u00e9 \u65e5\u672c \u0416"},
                      Placement{"outside_bmp", L"emoji \U0001F600"},
                      // Programs cannot be started from deeper than MAX_PATH, by Windows
                      // or by Wine; this is the deepest that can.
                      Placement{"longest_startable_path", L""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
