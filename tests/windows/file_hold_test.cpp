#include "platform/file_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "file_hold_reads.h"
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

// Names of one file share its identity, whatever their case; another file does not.
TEST(FileHold, IdentityFollowsTheFileNotTheName) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"Pack.zip";
    write(path, "a");
    write(temp.path() / L"copy.zip", "a");
    ASSERT_TRUE(CreateHardLinkW((temp.path() / L"hard.zip").wstring().c_str(),
                                path.wstring().c_str(), nullptr))
        << GetLastError();
    const FileHold hold(path);
    using si::platform::file_identity;
    EXPECT_EQ(file_identity(path), hold.identity());
    EXPECT_EQ(file_identity(temp.path() / L"PACK.ZIP"), hold.identity());
    EXPECT_EQ(file_identity(temp.path() / L"hard.zip"), hold.identity());
    EXPECT_NE(file_identity(temp.path() / L"copy.zip"), hold.identity());
    EXPECT_EQ(file_identity(temp.path() / L"missing.zip"), std::nullopt);
}

TEST(FileHold, ReadsTheHeldFileAtAnyOffset) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"a.zip";
    write(path, si::test::file_hold_content);
    const FileHold hold(path);
    si::test::expect_reads_at_any_offset(hold);
}

TEST(FileHold, DeletesTheHeldFile) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"setup \u00fc.exe";
    write(path, "x");
    FileHold hold(path);
    EXPECT_TRUE(hold.release_and_delete());
    EXPECT_EQ(hold.native_handle(), nullptr);
    EXPECT_EQ(GetFileAttributesW(path.wstring().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// A file that another program has open without delete sharing (a virus scanner, an installer
// left running) cannot be deleted: the failure says why, the file stays, and the hold is let go.
TEST(FileHold, AFileOpenElsewhereIsNotDeletedAndSaysWhy) {
    si::test::TempDir temp;
    const fs::path path = temp.path() / L"busy.exe";
    write(path, "x");
    FileHold hold(path);
    si::platform::win32::UniqueHandle reader(CreateFileW(
        path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE) << GetLastError();
    try {
        hold.release_and_delete();
        ADD_FAILURE() << "deleted a file open elsewhere";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(std::string(e.what()),
                  "Cannot delete the file: " +
                      si::platform::win32::system_message(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(hold.native_handle(), nullptr);
    EXPECT_EQ(si::test::read_file(path), "x");
    reader.reset();
    EXPECT_TRUE(DeleteFileW(path.wstring().c_str())) << GetLastError();
}

}  // namespace
