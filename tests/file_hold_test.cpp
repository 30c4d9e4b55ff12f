// The file hold (platform/file_hold.h) on the system the tests run on: Linux directly, Windows
// under Wine. The contract is one; where the systems differ, the cases say so through
// platform::windows. Windows keeps a held file from being written, deleted or replaced, and
// cannot delete a file another program has open; POSIX can do all of that, and the hold reads
// the file it opened whatever happens to its name.

#include "platform/file_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_hold_reads.h"
#include "folder_fixture.h"
#include "platform/system.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace si::platform {
namespace {

namespace fs = std::filesystem;
using Handle = decltype(std::declval<const FileHold&>().native_handle());

// Another program's open of the file: for reading, sharing only reading, as the loader and
// msiexec open an installer (which a hold must let in); or for writing, sharing everything
// (which a hold on Windows must keep out).
class OpenElsewhere {
  public:
    enum Access { read, write };
    OpenElsewhere(const fs::path& path, Access access);
    ~OpenElsewhere() { close(); }
    OpenElsewhere(const OpenElsewhere&) = delete;
    OpenElsewhere& operator=(const OpenElsewhere&) = delete;

    const std::error_code& error() const { return error_; }
    void close();

  private:
    std::intptr_t handle_ = -1;  // a HANDLE or a descriptor; -1 (INVALID_HANDLE_VALUE) for none
    std::error_code error_;
};

// --- What only each system's own API can say --------------------------------------------------
// The cases below are the same on both systems; this block gives them each system's error
// codes, and the few things the C++ library has no words for: whether a handle is still open,
// sharing modes (Windows' alone, hence CreateFileW), FIFOs and devices (POSIX's alone).

#ifdef _WIN32
const Handle kNoHandle = nullptr;
const std::error_code kNoFile(ERROR_FILE_NOT_FOUND, win32::category());
const std::error_code kNoFolder(ERROR_PATH_NOT_FOUND, win32::category());
const std::error_code kSharingViolation(ERROR_SHARING_VIOLATION, win32::category());

// A hold that ends must close its handle; only the system can tell whether one is still open.
bool is_open(Handle handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

OpenElsewhere::OpenElsewhere(const fs::path& path, Access access) {
    const DWORD rights = access == read ? GENERIC_READ : GENERIC_WRITE;
    const DWORD sharing =
        access == read ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle =
        CreateFileW(path.wstring().c_str(), rights, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        error_ = win32::last_error_code();
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

void OpenElsewhere::close() {
    if (handle_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

std::vector<std::pair<const char*, fs::path>> special_files(const fs::path&) {
    return {};
}
#else
const Handle kNoHandle = -1;
const std::error_code kNoFile(ENOENT, std::generic_category());
const std::error_code kNoFolder = kNoFile;
const std::error_code kSharingViolation;  // POSIX has no sharing modes: never refused for them

bool is_open(Handle fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

OpenElsewhere::OpenElsewhere(const fs::path& path, Access access) {
    handle_ = ::open(path.c_str(), (access == read ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (handle_ < 0)
        error_ = std::error_code(errno, std::generic_category());
}

void OpenElsewhere::close() {
    if (handle_ >= 0)
        ::close(static_cast<int>(std::exchange(handle_, -1)));
}

// What is neither a regular file nor a folder, which only POSIX puts under a name: a FIFO,
// which a hold must refuse at once rather than wait for a writer, and a device.
std::vector<std::pair<const char*, fs::path>> special_files(const fs::path& dir) {
    const fs::path fifo = dir / "pipe.exe";
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo: " << std::error_code(errno, std::generic_category()).message();
    return {{"a FIFO", fifo}, {"a device", "/dev/null"}};
}
#endif

// --- Shared helpers ---------------------------------------------------------------------------

std::string read_all_of(const FileHold& hold) {
    std::string text(hold.size(), '\0');
    text.resize(hold.read_at(0, text.data(), text.size()));
    return text;
}

bool opens_for_writing(const fs::path& path) {
    return !OpenElsewhere(path, OpenElsewhere::write).error();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(utf8_string(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

fs::path with_suffix(fs::path path, const char* suffix) {
    return path += suffix;
}

// --- Cases ------------------------------------------------------------------------------------

// What cannot be held fails at once, with the path and the system's own reason in one line.
TEST(FileHold, RefusesWhatIsNotARegularFileWithTheSystemsReason) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "folder.exe");
    struct Case {
        const char* what;
        fs::path path;
        std::error_code code;
    };
    std::vector<Case> cases = {
        {"a missing file", dir.path() / u8"missing \u00fc.exe", kNoFile},
        {"a file in a missing folder", dir.path() / "missing" / "tool.exe", kNoFolder},
        // Windows says only "Access is denied" for a folder; the hold names the real reason.
        {"a folder", dir.path() / "folder.exe", std::make_error_code(std::errc::is_a_directory)},
    };
    for (const auto& [what, path] : special_files(dir.path()))
        cases.push_back({what, path, HoldError::not_a_regular_file});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            FileHold hold(c.path);
            ADD_FAILURE() << "opened " << utf8_string(c.path);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.code) << e.code().message();
            const std::string reason = c.code.message();
            EXPECT_EQ(std::string(e.what()), "cannot open " + utf8_string(c.path) + ": " + reason);
            ASSERT_FALSE(reason.empty());
            EXPECT_NE(reason.back(), '\n');
            EXPECT_NE(reason.back(), '\r');
        }
    }
}

// A hold moves with its file open; whichever hold ends, or is given another's file, lets its
// own file go, and only then.
TEST(FileHold, AMovedHoldKeepsItsFileAndEachHoldLetsGoOfItsOwnWhenItEnds) {
    test::TempDir dir;
    const fs::path a = dir.path() / "a.exe";
    const fs::path b = dir.path() / "b.exe";
    test::write_file(a, "content");
    test::write_file(b, "other");
    Handle a_handle = kNoHandle;
    {
        FileHold third(b);
        const Handle b_handle = third.native_handle();
        {
            FileHold first(a);
            a_handle = first.native_handle();
            FileHold second(std::move(first));
            third = std::move(second);
            // Asked before anything else is opened, which could be given the same number.
            EXPECT_FALSE(is_open(b_handle));
        }  // first and second end here, with nothing left to close
        EXPECT_TRUE(is_open(a_handle));
        EXPECT_EQ(third.native_handle(), a_handle);
        EXPECT_EQ(third.path(), a);
        EXPECT_EQ(third.identity(), file_identity(a));
        EXPECT_EQ(read_all_of(third), "content");
        // On Windows the lock went with the hold, and b's went with b's hold.
        EXPECT_EQ(opens_for_writing(a), !windows);
        EXPECT_TRUE(opens_for_writing(b));
    }
    EXPECT_FALSE(is_open(a_handle));
    EXPECT_TRUE(opens_for_writing(a));
}

// Names of one file share its identity; another file, a link to it, or no file does not.
TEST(FileHold, IdentityFollowsTheFileNotTheName) {
    test::TempDir dir;
    const fs::path path = dir.path() / "Pack.zip";
    test::write_file(path, "a");
    test::write_file(dir.path() / "copy.zip", "a");
    fs::create_hard_link(path, dir.path() / "hard.zip");
    std::error_code no_link;
    fs::create_symlink(path, dir.path() / "link.zip", no_link);
    // Only POSIX is sure to make one; Windows needs a privilege, and Wine makes none.
    ASSERT_TRUE(!no_link || windows) << no_link.message();

    const FileHold hold(path);
    enum Expect { same, another, none };
    struct Case {
        const char* what;
        fs::path path;
        Expect expect;
    };
    std::vector<Case> cases = {
        {"its name", path, same},
        {"a hard link", dir.path() / "hard.zip", same},
        // Windows' file systems ignore case; Linux's keep it.
        {"its name in capitals", dir.path() / "PACK.ZIP", windows ? same : none},
        {"a copy", dir.path() / "copy.zip", another},
        {"a missing name", dir.path() / "missing.zip", none},
    };
    if (!no_link)
        cases.push_back({"a symbolic link to it", dir.path() / "link.zip", another});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto identity = file_identity(c.path);
        if (c.expect == none) {
            EXPECT_EQ(identity, std::nullopt);
        } else {
            ASSERT_NE(identity, std::nullopt);
            EXPECT_EQ(*identity == hold.identity(), c.expect == same);
        }
    }
}

// Whether or not the system lets another file take the name, the held one is what is read.
TEST(FileHold, ReadsTheHeldFileAtAnyOffset) {
    test::TempDir dir;
    const fs::path path = dir.path() / "a.zip";
    test::write_file(path, test::file_hold_content);
    const FileHold hold(path);
    test::write_file(dir.path() / "other", "abcdefghijklmnopqrstuvwxyz");
    std::error_code refused_on_windows;
    fs::rename(dir.path() / "other", path, refused_on_windows);
    test::expect_reads_at_any_offset(hold);
}

// While a file is held, others may read it as the loader does; on Windows nothing more, so
// what was checked is what runs. On POSIX they may do anything, and the hold still reads the
// file it opened.
TEST(FileHold, WhatOthersMayDoToAHeldFile) {
    struct Case {
        const char* what;
        std::function<std::error_code(const fs::path& path, const fs::path& other)> act;
        bool refused_on_windows;
        bool moves_the_name;  // where the system allows it
        bool sharing_reason;  // refused on Windows for the hold's sharing, and says so
    };
    const Case cases[] = {
        {"reads it, sharing only reading",
         [](const fs::path& path, const fs::path&) {
             return OpenElsewhere(path, OpenElsewhere::read).error();
         },
         false, false, false},
        {"opens it for writing",
         [](const fs::path& path, const fs::path&) {
             return OpenElsewhere(path, OpenElsewhere::write).error();
         },
         true, false, true},
        {"deletes it",
         [](const fs::path& path, const fs::path&) {
             std::error_code error;
             fs::remove(path, error);
             return error;
         },
         true, true, true},
        {"renames it",
         [](const fs::path& path, const fs::path&) {
             std::error_code error;
             fs::rename(path, with_suffix(path, ".moved"), error);
             return error;
         },
         true, true, false},
        {"renames another file over it",
         [](const fs::path& path, const fs::path& other) {
             std::error_code error;
             fs::rename(other, path, error);
             return error;
         },
         true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir.path() / u8"installer \u65e5\u672c.exe";
        const fs::path other = dir.path() / "other.exe";
        test::write_file(path, "checked bytes");
        test::write_file(other, "other bytes");
        const FileHold hold(path);

        const std::error_code error = c.act(path, other);
        EXPECT_EQ(static_cast<bool>(error), windows && c.refused_on_windows) << error.message();
        if (windows && c.sharing_reason) {
            EXPECT_EQ(error.value(), kSharingViolation.value()) << error.message();
        }
        EXPECT_EQ(read_all_of(hold), "checked bytes");
        EXPECT_EQ(file_identity(path) == hold.identity(), windows || !c.moves_the_name);
    }
}

// The held file is deleted only while its name still leads to it; whatever else has been put
// under the name stays, and nothing of the deletion is left in the folder. On Windows nothing
// can happen to the name meanwhile (see above), so the file is deleted every time.
TEST(FileHold, DeletesOnlyTheFileThatWasHeld) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& path)> meanwhile;
        bool deleted;      // on POSIX
        std::string left;  // on POSIX, what the name holds afterwards; "" when nothing
    };
    const Case cases[] = {
        {"nothing happened", [](const fs::path&) {}, true, ""},
        {"a newer file renamed over it",
         [](const fs::path& path) {
             const fs::path part = with_suffix(path, ".part");
             test::write_file(part, "newer");
             std::error_code error;
             fs::rename(part, path, error);
             if (error)  // a download that cannot take the name gives up
                 fs::remove(part);
         },
         false, "newer"},
        {"deleted by someone else",
         [](const fs::path& path) {
             std::error_code error;
             fs::remove(path, error);
         },
         false, ""},
        {"moved away and back",
         [](const fs::path& path) {
             const fs::path away = with_suffix(path, ".away");
             std::error_code error;
             fs::rename(path, away, error);
             if (!error)
                 fs::rename(away, path);
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir.path() / u8"setup \u00fc.zip";
        test::write_file(path, "held");
        test::write_file(dir.path() / "other.txt", "other");
        FileHold hold(path);
        c.meanwhile(path);
        EXPECT_EQ(hold.release_and_delete(), windows || c.deleted);
        EXPECT_EQ(hold.native_handle(), kNoHandle);
        const std::string left = windows ? "" : c.left;
        if (left.empty()) {
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"other.txt"});
        } else {
            EXPECT_EQ(names_in(dir.path()),
                      (std::vector<std::string>{"other.txt", utf8_string(path.filename())}));
            EXPECT_EQ(test::read_file(path), left);
        }
    }
}

// Newer files renamed over the name at every moment of a deletion: whenever one lands, it is
// never what gets deleted. Windows refuses the rename while the name is held or being deleted,
// so there the download tries again until it lands, and the deletion may find the name busy.
TEST(FileHold, ANewerFileRenamedOverTheNameDuringTheDeletionSurvives) {
    test::TempDir dir;
    const fs::path path = dir.path() / "a.zip";
    const fs::path part = dir.path() / "a.zip.part";
    for (int round = 0; round < 400; ++round) {
        test::write_file(path, "held");
        FileHold hold(path);
        test::write_file(part, "newer " + std::to_string(round));
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        std::error_code error;
        // From at once to well after the deletion, in steps of 100 ns.
        const auto delay = std::chrono::nanoseconds(100 * (round % 200));
        std::thread download([&] {
            ready = true;
            while (!go)
                ;
            const auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < start + delay)
                ;
            const auto give_up = start + std::chrono::seconds(10);
            for (;;) {
                fs::rename(part, path, error);
                if (!error || !windows || std::chrono::steady_clock::now() > give_up)
                    break;
                std::this_thread::yield();
            }
        });
        while (!ready)
            ;
        go = true;
        std::string refused;
        try {
            hold.release_and_delete();
        } catch (const std::system_error& e) {
            // Windows: the download's rename had the name open at that instant; the deletion
            // gives up, which loses nothing.
            refused = e.what();
        }
        download.join();
        ASSERT_TRUE(refused.empty() || windows) << refused;
        ASSERT_FALSE(error) << "round " << round << ": " << error.message();
        ASSERT_EQ(test::read_file(path), "newer " + std::to_string(round)) << "round " << round;
        ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{"a.zip"}) << "round " << round;
    }
}

// A file that another program has open without delete sharing (a virus scanner, an installer
// left running) cannot be deleted on Windows: the failure says why, the file stays, and the
// hold is let go all the same. POSIX deletes a file whoever has it open.
TEST(FileHold, DeletesAFileOpenElsewhereWhereTheSystemAllows) {
    test::TempDir dir;
    const fs::path path = dir.path() / "busy.exe";
    test::write_file(path, "x");
    FileHold hold(path);
    OpenElsewhere reader(path, OpenElsewhere::read);
    ASSERT_FALSE(reader.error()) << reader.error().message();

    bool deleted = false;
    std::optional<std::system_error> failure;
    try {
        deleted = hold.release_and_delete();
    } catch (const std::system_error& e) {
        failure = e;
    }
    EXPECT_EQ(deleted, !windows);
    ASSERT_EQ(failure.has_value(), windows) << (failure ? failure->what() : "");
    if (failure) {
        EXPECT_EQ(failure->code(), kSharingViolation) << failure->code().message();
        EXPECT_EQ(std::string(failure->what()),
                  "cannot delete the file: " + kSharingViolation.message());
    }
    EXPECT_EQ(hold.native_handle(), kNoHandle);
    EXPECT_EQ(test::read_file(path), windows ? "x" : "");
    reader.close();
    std::error_code error;
    fs::remove(path, error);  // on Windows, now that nobody has it open
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace si::platform
