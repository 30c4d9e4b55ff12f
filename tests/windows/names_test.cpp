// The saved-name check against the real Windows file system: a name it lets through becomes
// exactly one plain file of that name directly inside the folder.
#include "transfer/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using si::platform::win32::narrow;
using si::platform::win32::widen;

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(narrow(entry.path().filename().wstring()));
    return names;
}

TEST(SavedNames, AcceptedNamesArePlainFilesInTheFolder) {
    for (const char* name :
         {"setup.exe", "with spaces.msi", "x.y.z.zip", ".hidden.exe", "CONSOLE.exe", "COM10.exe",
          "LPTX.exe", "nul-not.exe", "a..b.exe", "\xc3\xbc\x62\x65r \xe6\x97\xa5\xe6\x9c\xac.exe",
          "emoji \xf0\x9f\x98\x80.zip", "a=b;c,d+e[f]{g}.exe"}) {
        ASSERT_NO_THROW(si::check_saved_name(name, si::PathRules::windows)) << name;
        si::test::TempDir temp;
        const fs::path path = temp.path() / widen(name);
        {
            std::ofstream out(path, std::ios::binary);
            ASSERT_TRUE(out) << name;
            out << "content";
        }
        EXPECT_EQ(listing(temp.path()), std::vector<std::string>{name});
        EXPECT_TRUE(fs::is_regular_file(path)) << name;
        EXPECT_EQ(si::test::read_file(path), "content") << name;
    }
}

// What the reserved-name rule guards against: these names open a device, not a file, so a
// download "saved" under them would vanish. (Windows also treats "nul.exe" and the like as the
// device on most versions; the bare names hold everywhere, Wine included.)
TEST(SavedNames, ReservedDeviceNamesAreRefusedBecauseTheyAreNoFiles) {
    for (const char* name : {"CON", "NUL", "nul", "AUX", "COM1", "LPT1", "CONIN$", "CONOUT$"}) {
        EXPECT_THROW(si::check_saved_name(name, si::PathRules::windows), std::invalid_argument)
            << name;
        si::test::TempDir temp;
        si::platform::win32::UniqueHandle handle(
            CreateFileW((temp.path() / widen(name)).wstring().c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (handle.get() != INVALID_HANDLE_VALUE) {
            EXPECT_NE(GetFileType(handle.get()), static_cast<DWORD>(FILE_TYPE_DISK)) << name;
        }
        EXPECT_TRUE(listing(temp.path()).empty()) << name;
    }
}

TEST(SavedNames, NamesWindowsWouldAlterOrMisreadAreRefused) {
    // Each of these would name another file than it says, or none: Windows drops trailing dots
    // and spaces, reads "C:" as a drive and ":" as a stream, and has no file named "..".
    for (const char* name : {"setup.exe.", "setup.exe ", "C:setup.exe", "a:stream.exe",
                             "dir\\setup.exe", "dir/setup.exe", "..", ".", "", "a?.exe", "a*.exe",
                             "a\"b.exe", "a<b.exe", "a>b.exe", "a|b.exe"})
        EXPECT_THROW(si::check_saved_name(name, si::PathRules::windows), std::invalid_argument)
            << "'" << name << "'";
}

}  // namespace
