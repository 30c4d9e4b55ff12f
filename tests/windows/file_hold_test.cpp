#include "platform/file_hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using si::platform::FileHold;
using si::platform::win32::narrow;

void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The error of opening `path` for a hold: what() and the code.
std::system_error open_error(const fs::path& path) {
    try {
        FileHold hold(path);
    } catch (const std::system_error& e) {
        return e;
    }
    ADD_FAILURE() << "opened " << narrow(path.wstring());
    return std::system_error(std::error_code());
}

TEST(FileHold, MissingFileNamesThePathAndTheSystemsReason) {
    si::test::TempDir temp;
    struct Case {
        fs::path path;
        DWORD code;
    };
    for (const Case& c : {Case{temp.path() / L"missing \u00fc.exe", ERROR_FILE_NOT_FOUND},
                          Case{temp.path() / L"no folder" / L"a.exe", ERROR_PATH_NOT_FOUND}}) {
        const auto error = open_error(c.path);
        EXPECT_EQ(error.code().value(), static_cast<int>(c.code));
        const std::string prefix = "Cannot open " + narrow(c.path.wstring()) + ": ";
        const std::string what = error.what();
        ASSERT_EQ(what.substr(0, prefix.size()), prefix) << what;
        const std::string reason = what.substr(prefix.size());
        EXPECT_EQ(reason, si::platform::win32::system_message(c.code));
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.back(), '\n');
        EXPECT_NE(reason.back(), '\r');
    }
}

TEST(FileHold, RefusesAFolder) {
    si::test::TempDir temp;
    const fs::path folder = temp.path() / L"folder.exe";
    fs::create_directory(folder);
    const auto error = open_error(folder);
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::is_a_directory));
    EXPECT_NE(std::string(error.what()).find(narrow(folder.wstring())), std::string::npos);
}

// While held, the file can be read, but not changed, deleted, renamed or replaced.
TEST(FileHold, KeepsEveryoneFromChangingOrReplacingTheFile) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"installer \u65e5\u672c.exe";
    const fs::path other = temp.path() / L"other.exe";
    write(path, "checked bytes");
    write(other, "other bytes");
    FileHold hold(path);

    auto open = [&](DWORD access, DWORD share) {
        return si::platform::win32::UniqueHandle(
            CreateFileW(path.wstring().c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    };
    {
        auto writer = open(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_EQ(writer.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
        auto deleter = open(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_EQ(deleter.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_FALSE(DeleteFileW(path.wstring().c_str()));
    EXPECT_FALSE(
        MoveFileExW(path.wstring().c_str(), (temp.path() / L"moved.exe").wstring().c_str(), 0));
    EXPECT_FALSE(
        MoveFileExW(other.wstring().c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
    {
        // A reader that shares reading, as the loader does when the file is started.
        auto reader = open(GENERIC_READ, FILE_SHARE_READ);
        EXPECT_NE(reader.get(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(si::test::read_file(path), "checked bytes");
}

TEST(FileHold, ReleasesTheFileWhenItEndsAndNotBefore) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"a.exe";
    write(path, "x");
    {
        FileHold first(path);
        FileHold second(std::move(first));  // the lock moves with the hold
        FileHold third(temp.path() / L"a.exe");
        third = std::move(second);
        EXPECT_EQ(third.path(), path);
        EXPECT_FALSE(DeleteFileW(path.wstring().c_str()));
    }
    EXPECT_TRUE(DeleteFileW(path.wstring().c_str())) << GetLastError();
}

}  // namespace
