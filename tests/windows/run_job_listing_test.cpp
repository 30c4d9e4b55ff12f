#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/run_job.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

void create_file(const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
}

// NTFS names are UTF-16 that need not be valid: a name with a lone surrogate has no UTF-8 form.
// Such a file is left out, and every other file is still listed, whatever order they come in.
TEST(ListInstallerFiles, SkipsNamesWithUnpairedSurrogates) {
    si::test::TempDir temp;
    const std::vector<std::wstring> bad = {std::wstring(L"a\xD800.exe"),
                                           std::wstring(L"\xDC00z.zip"),
                                           std::wstring(L"m\xDBFF\x0041.msi")};
    for (const std::wstring& name : bad)
        create_file(temp.path() / name);
    create_file(temp.path() / L"setup.exe");
    create_file(temp.path() / L"\u65e5\u672c\U0001F600.msi");  // a valid surrogate pair
    create_file(temp.path() / L"readme.txt");

    std::vector<std::string> names = si::list_installer_files(temp.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"setup.exe", "\u65e5\u672c\U0001F600.msi"}));

    for (const std::wstring& name : bad)
        DeleteFileW((temp.path() / name).c_str());
}

}  // namespace
