// Files added to at their end (platform/files.h, AppendFile), on the system the tests run on:
// Linux directly, Windows under Wine. Links on Windows come from the folder that
// SI_LINK_FIXTURE names, which the build fills with links of the Unix side (Wine cannot make
// Windows links): there "dir-link" leads to "../elsewhere" and "file-link" to a file in it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "folder_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace si::platform {
namespace {

namespace fs = std::filesystem;
using test::Contents;
using Kind = EntryStatus::Kind;

// Pieces land after what the file held, in order, also across opens; the size follows them.
TEST(AppendFile, AddsAtTheEndAcrossOpens) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> there;  // nullopt: no file of that name yet
    };
    const Case cases[] = {
        {"a missing file", "job.log", std::nullopt},
        {"an empty file", "job.log", ""},
        {"a file with content", "job.log", "earlier run\r\n"},
        {"a name beyond ASCII", "Protokoll \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac.log", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir.path() / utf8_path(c.name);
        test::write_file(dir.path() / "other.log", "untouched");
        if (c.there)
            test::write_file(path, *c.there);
        const std::string before = c.there.value_or("");
        const Folder folder(dir.path());
        {
            AppendFile file(folder, c.name);
            EXPECT_EQ(file.name(), c.name);
            EXPECT_EQ(file.size(), before.size());
            file.append("first ");
            file.append("");
            file.append("piece\n");
            EXPECT_EQ(file.size(), before.size() + 12);
            // Readable while it is open, with every piece in it already.
            EXPECT_EQ(test::read_file(path), before + "first piece\n");
        }
        {
            AppendFile again(folder, c.name);
            EXPECT_EQ(again.size(), before.size() + 12);
            again.append("second open\n");
        }
        EXPECT_EQ(test::folder_contents(dir.path()),
                  (Contents{{"other.log", "untouched"},
                            {c.name, before + "first piece\nsecond open\n"}}));
    }
}

// A name that holds anything but a regular file is refused at once, and left as it was: no
// link is followed, nothing is created where a dangling link leads, no FIFO waits for a reader.
TEST(AppendFile, RefusesAnythingButARegularFile) {
    test::TempDir dir;
    const fs::path own = dir.path() / "own";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(own / "folder.log");
    fs::create_directories(elsewhere);
    test::write_file(elsewhere / "f.txt", "theirs");

    struct Case {
        const char* what;
        fs::path folder;
        std::string name;
        Kind kind;
    };
    std::vector<Case> cases = {{"a folder", own, "folder.log", Kind::folder}};
    if (const auto fixture = test::link_fixture()) {
        // Wine shows the Unix side's links to files as the files they lead to: only the link
        // to a folder shows as a link.
        cases.push_back({"a link to a folder", *fixture / "links", "dir-link", Kind::link});
    }
#ifndef _WIN32
    fs::create_directory_symlink(elsewhere, own / "dir-link");
    fs::create_symlink(elsewhere / "f.txt", own / "file-link");
    fs::create_symlink(elsewhere / "missing.txt", own / "dangling-link");
    ASSERT_EQ(::mkfifo((own / "lonely.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((own / "read.fifo").c_str(), 0600), 0);
    const int reader = ::open((own / "read.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    cases.insert(cases.end(), {{"a link to a folder", own, "dir-link", Kind::link},
                               {"a link to a file", own, "file-link", Kind::link},
                               {"a link to nothing", own, "dangling-link", Kind::link},
                               {"a FIFO nobody reads", own, "lonely.fifo", Kind::other},
                               {"a FIFO with a reader", own, "read.fifo", Kind::other},
                               {"a device", "/dev", "null", Kind::other}});
#endif
    const Contents own_before = test::folder_contents(own);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Folder folder(c.folder);
        try {
            AppendFile file(folder, c.name);
            ADD_FAILURE() << "opened " << utf8_string(c.folder / c.name);
        } catch (const WrongKind& e) {
            EXPECT_EQ(e.found, c.kind) << e.what();
            if (c.kind != Kind::link) {
                EXPECT_STREQ(e.what(), "exists and is not a regular file");
            }
        }
    }
    EXPECT_EQ(test::folder_contents(own), own_before);
    EXPECT_EQ(test::folder_contents(elsewhere), (Contents{{"f.txt", "theirs"}}));
#ifndef _WIN32
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "something reached the FIFO";
    ::close(reader);
#endif
}

#ifndef _WIN32
// A failure of the system names the file and gives the system's reason. (Windows keeps a
// removed folder until its last handle goes; there another writer is such a failure, below.)
TEST(AppendFile, AFolderGoneSinceItWasOpenedFailsNamingThePath) {
    test::TempDir dir;
    const fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    const Folder folder(gone);
    fs::remove(gone);
    try {
        AppendFile file(folder, "job.log");
        ADD_FAILURE() << "opened a file in a removed folder";
    } catch (const WrongKind& e) {
        ADD_FAILURE() << "a missing folder taken for the wrong kind: " << e.what();
    } catch (const std::system_error& e) {
        const std::string shown = "cannot open " + utf8_string(gone / "job.log") + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, shown.size()), shown) << e.what();
        EXPECT_GT(std::string(e.what()).size(), shown.size()) << "no reason given";
    }
    EXPECT_FALSE(fs::exists(gone));
}
#endif

// The file takes its new name open, replacing a file there, and grows on under it; the old
// name is free for a new, empty file. A folder under the new name is never replaced.
TEST(AppendFile, RenameMovesTheOpenFileOverWhatHasTheName) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> there;  // what has the new name before
        bool fails;
        Contents after;
    };
    const Case cases[] = {
        {"a free name", [](const fs::path&) {}, false, {{"job.log", "one two"}}},
        {"an older file",
         [](const fs::path& path) { test::write_file(path, "older log"); },
         false,
         {{"job.log", "one two"}}},
        {"a folder",
         [](const fs::path& path) { fs::create_directory(path); },
         true,
         {{"job.log", "<folder>"}, {"current.log", "one two"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        c.there(dir.path() / "job.log");
        const Folder folder(dir.path());
        {
            AppendFile file(folder, "current.log");
            file.append("one");
            try {
                file.rename("job.log");
                EXPECT_FALSE(c.fails);
                EXPECT_EQ(file.name(), "job.log");
            } catch (const std::system_error& e) {
                EXPECT_TRUE(c.fails) << e.what();
                const std::string shown =
                    "cannot rename " + utf8_string(dir.path() / "current.log") + ": ";
                EXPECT_EQ(std::string(e.what()).substr(0, shown.size()), shown) << e.what();
                EXPECT_EQ(file.name(), "current.log");
            }
            file.append(" two");
        }
        EXPECT_EQ(test::folder_contents(dir.path()), c.after);
        if (c.fails)
            continue;
        AppendFile fresh(folder, "current.log");
        EXPECT_EQ(fresh.size(), 0u);
        fresh.append("fresh");
        EXPECT_EQ(test::read_file(dir.path() / "current.log"), "fresh");
        EXPECT_EQ(test::read_file(dir.path() / "job.log"), "one two");
    }
}

// While it is open, others may read the file; on Windows nobody else may write it, so a second
// open for appending fails until the first ends.
TEST(AppendFile, LetsReadersInAndOnWindowsKeepsOtherWritersOut) {
    test::TempDir dir;
    const Folder folder(dir.path());
    std::optional<AppendFile> first(std::in_place, folder, "job.log");
    first->append("first\n");
    EXPECT_EQ(test::read_file(dir.path() / "job.log"), "first\n");
    bool second_opened = false;
    try {
        AppendFile second(folder, "job.log");
        second_opened = true;
        second.append("second\n");
    } catch (const std::system_error& e) {
        EXPECT_TRUE(windows) << e.what();
        const std::string shown = "cannot open " + utf8_string(dir.path() / "job.log") + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, shown.size()), shown) << e.what();
    }
    EXPECT_EQ(second_opened, !windows);
    first.reset();
    AppendFile after(folder, "job.log");
    after.append("after\n");
    EXPECT_EQ(test::read_file(dir.path() / "job.log"),
              windows ? "first\nafter\n" : "first\nsecond\nafter\n");
}

// Two programs adding lines at once take turns: on Windows an open that meets the other's
// waits for it, when it lets go within moments.
TEST(AppendFile, AWriterThatLetsGoSoonIsWaitedFor) {
    test::TempDir dir;
    const Folder folder(dir.path());
    std::optional<AppendFile> first(std::in_place, folder, "job.log");
    first->append("first\n");
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        first.reset();
    });
    try {
        AppendFile second(folder, "job.log");
        second.append("second\n");
    } catch (const std::system_error& e) {
        ADD_FAILURE() << e.what();
    }
    other.join();
    EXPECT_EQ(test::read_file(dir.path() / "job.log"), "first\nsecond\n");
}

#ifndef _WIN32
// Sets a limit on the size of files this process writes, with SIGXFSZ ignored so that a write
// past it fails with EFBIG (after writing what fits) instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    sighandler_t saved_handler_ = SIG_DFL;
    bool ok_ = false;
};

// A write that fails after putting part of a piece on the disk takes that part off again: the
// file ends where it ended before, and the next piece that fits follows straight on.
TEST(AppendFile, AFailedWriteLeavesNoPartOfThePiece) {
    test::TempDir dir;
    test::write_file(dir.path() / "job.log", "kept");
    const Folder folder(dir.path());
    AppendFile file(folder, "job.log");
    {
        const FileSizeLimit limit(10);
        ASSERT_TRUE(limit.ok());
        try {
            file.append("0123456789");  // 6 bytes fit, the rest does not
            ADD_FAILURE() << "wrote past the limit";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EFBIG, std::generic_category()));
            const std::string shown = "cannot write " + utf8_string(dir.path() / "job.log") + ": ";
            EXPECT_EQ(std::string(e.what()).substr(0, shown.size()), shown) << e.what();
        }
        EXPECT_EQ(file.size(), 4u);
        EXPECT_EQ(test::read_file(dir.path() / "job.log"), "kept");
        file.append("abc");
    }
    file.append("!");
    EXPECT_EQ(test::read_file(dir.path() / "job.log"), "keptabc!");
}
#endif

}  // namespace
}  // namespace si::platform
