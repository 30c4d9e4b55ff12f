#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "jobs/run_job.h"
#include "platform/windows/win32.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

namespace {

namespace fs = std::filesystem;

bool create_file(const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

const std::vector<std::wstring> unpaired = {
    std::wstring(L"a\xD800.exe"), std::wstring(L"\xDC00z.zip"), std::wstring(L"m\xDBFF\x0041.msi")};

// What the listing relies on: such a name has no UTF-8 form, and asking for one throws.
TEST(ListInstallerFiles, NamesWithUnpairedSurrogatesHaveNoUtf8Form) {
    for (const std::wstring& name : unpaired)
        EXPECT_THROW(si::utf8_string(fs::path(name)), std::system_error);
}

// NTFS names are UTF-16 that need not be valid: a name with a lone surrogate has no UTF-8 form.
// Such a file is left out, and every other file is still listed, whatever order they come in.
TEST(ListInstallerFiles, SkipsNamesWithUnpairedSurrogates) {
    si::test::TempDir temp;
    for (const std::wstring& name : unpaired) {
        if (!create_file(temp.path() / name)) {
            // Wine keeps names as UTF-8 on the Unix side and refuses these.
            if (si::platform::win32::running_under_wine())
                GTEST_SKIP() << "Wine cannot store a name with an unpaired surrogate";
            FAIL() << "CreateFileW: error " << GetLastError();
        }
    }
    for (const wchar_t* name : {L"setup.exe", L"\u65e5\u672c\U0001F600.msi", L"readme.txt"})
        ASSERT_TRUE(create_file(temp.path() / name)) << GetLastError();

    std::vector<std::string> names = si::list_installer_files(temp.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"setup.exe", "\u65e5\u672c\U0001F600.msi"}));

    for (const std::wstring& name : unpaired)
        DeleteFileW((temp.path() / name).c_str());
}

}  // namespace
