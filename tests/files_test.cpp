// The file layer (platform/files.h) and the file hold's refusal of links, on the system the
// tests run on: Linux directly, Windows under Wine. Links on Windows come from the folder that
// SI_LINK_FIXTURE names, which the build fills with links of the Unix side (Wine cannot make
// Windows links): there "dir-link" leads to "../elsewhere" and "file-link" to a file in it.

#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "folder_fixture.h"
#include "platform/file_hold.h"
#include "platform/system.h"
#include "temp_dir.h"
#include "transfer/path_rules.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace si::platform {
namespace {

namespace fs = std::filesystem;
using test::Contents;
using Kind = EntryStatus::Kind;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_all_of(const FileHold& hold) {
    std::string text(hold.size(), '\0');
    text.resize(hold.read_at(0, text.data(), text.size()));
    return text;
}

// A folder with "dir-link", a link to a folder beside it, and "file-link", a link to a file
// there; nullopt when the system can make neither.
struct LinkedFolder {
    fs::path folder;
    fs::path elsewhere;  // where the links lead
};
std::optional<LinkedFolder> linked_folder(const test::TempDir& dir) {
    if (const auto fixture = test::link_fixture())
        return LinkedFolder{*fixture / "links", *fixture / "elsewhere"};
    if constexpr (windows) {
        return std::nullopt;
    } else {
        LinkedFolder linked{dir.path() / "links", dir.path() / "elsewhere"};
        fs::create_directories(linked.folder);
        fs::create_directories(linked.elsewhere);
        test::write_file(linked.elsewhere / "f.txt", "theirs");
        fs::create_directory_symlink(linked.elsewhere, linked.folder / "dir-link");
        fs::create_symlink(linked.elsewhere / "f.txt", linked.folder / "file-link");
        return linked;
    }
}

// A new file: written, then committed or given up, in each state the name can be in; under
// a name in the folder it was made in, or in another one (inside it) that it moves to.
TEST(NewFile, TakesItsNameOnlyWholeAndLeavesNothingElse) {
    struct Case {
        const char* what;
        std::optional<std::string> there;  // a file under the name before; nullopt: free
        bool commit;
        bool replace;
        std::string after;  // the name's content afterwards; "" for none
        bool fails;
    };
    const Case cases[] = {
        {"a free name", std::nullopt, true, true, "new", false},
        {"an older file", "old", true, true, "new", false},
        {"an older file that may not be replaced", "old", true, false, "old", true},
        {"given up, the name free", std::nullopt, false, true, "", false},
        {"given up, an older file there", "old", false, true, "old", false},
    };
    for (const bool elsewhere : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (elsewhere ? ", in another folder" : ""));
            test::TempDir dir;
            test::write_file(dir.path() / "other.txt", "mine");
            const fs::path target = elsewhere ? dir.path() / "sub" : dir.path();
            fs::create_directories(target);
            if (c.there)
                test::write_file(target / "a.exe", *c.there);
            const Contents before = test::folder_contents(dir.path());
            const Folder folder(dir.path());
            const Folder to(target);
            bool failed = false;
            {
                NewFile file(folder, "a.exe");
                file.write("ne", 2);
                file.write("w", 1);
                EXPECT_EQ(file.size(), 3u);
                // While it is written, the name shows what it showed before, and the file is
                // at most one new entry, of our temporaries' names.
                const Contents during = test::folder_contents(dir.path());
                for (const auto& [name, content] : during) {
                    if (!before.contains(name)) {
                        EXPECT_TRUE(is_temporary_name(name)) << name;
                    }
                }
                EXPECT_LE(during.size(), before.size() + 1);
                EXPECT_EQ(test::folder_contents(target).contains("a.exe"), c.there.has_value());
                if (c.commit) {
                    try {
                        const FileIdentity identity = file.identity();
                        if (elsewhere)
                            file.commit(to, "a.exe", c.replace);
                        else
                            file.commit(c.replace);
                        EXPECT_EQ(FileHold(target / "a.exe").identity(), identity);
                    } catch (const std::system_error& e) {
                        failed = true;
                        EXPECT_NE(std::string(e.what()).find("a.exe"), std::string::npos)
                            << e.what();
                    }
                }
            }
            EXPECT_EQ(failed, c.fails);
            Contents expected = {{"other.txt", "mine"}};
            if (elsewhere)
                expected["sub"] = "<folder>";
            Contents expected_there;
            if (!c.after.empty())
                (elsewhere ? expected_there : expected)["a.exe"] = c.after;
            EXPECT_EQ(test::folder_contents(dir.path()), expected);
            if (elsewhere)
                EXPECT_EQ(test::folder_contents(target), expected_there);
        }
    }
}

// Names a new file cannot take, and ones it can: a folder in the way fails it; a link in its
// place is replaced, never what it leads to; the longest name a folder holds is fine.
TEST(NewFile, CommitsOverWhatIsInTheWay) {
    test::TempDir dir;
    const Folder folder(dir.path());
    fs::create_directory(dir.path() / "taken");
    test::write_file(dir.path() / "taken" / "inside", "kept");
    {
        NewFile file(folder, "taken");
        file.write("x", 1);
        EXPECT_THROW(file.commit(), std::system_error);
    }
    EXPECT_EQ(test::folder_contents(dir.path()), (Contents{{"taken", "<folder>"}}));
    EXPECT_EQ(read(dir.path() / "taken" / "inside"), "kept");

    const std::string longest(255, 'n');
    {
        NewFile file(folder, longest);
        file.write("long", 4);
        file.commit();
    }
    EXPECT_EQ(read(dir.path() / longest), "long");

    if (const auto linked = linked_folder(dir)) {
        if (!test::link_fixture()) {  // the build's fixture is not changed
            const Folder links(linked->folder);
            NewFile file(links, "file-link");
            file.write("ours", 4);
            file.commit();
            EXPECT_FALSE(fs::is_symlink(linked->folder / "file-link"));
            EXPECT_EQ(read(linked->folder / "file-link"), "ours");
            EXPECT_EQ(read(linked->elsewhere / "f.txt"), "theirs");
        }
    }
}

#ifndef _WIN32
// A program killed while it writes a file leaves nothing of it under the file's name: the
// name stays free, or keeps the older file whole.
TEST(NewFile, AProgramKilledMidWriteLeavesTheNameAsItWas) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older file there" : "the name free");
        test::TempDir dir;
        if (older)
            test::write_file(dir.path() / "tool.exe", "older, whole");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const Folder folder(dir.path());
            NewFile file(folder, "tool.exe");
            const std::string block(1 << 20, 'x');
            for (int i = 0; i < 8; ++i)
                file.write(block.data(), block.size());
            (void)!::write(ready[1], "w", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const Contents left = test::folder_contents(dir.path());
        EXPECT_EQ(left.contains("tool.exe"), older);
        if (older) {
            EXPECT_EQ(left.at("tool.exe"), "older, whole");
        }
        for (const auto& [name, content] : left) {
            EXPECT_TRUE(name == "tool.exe" || is_temporary_name(name)) << name;
        }
    }
}
#endif

TEST(Folder, LooksAtNamesWithoutFollowingLinks) {
    test::TempDir dir;
    test::write_file(dir.path() / "a.txt", "abc");
    fs::create_directory(dir.path() / "sub");
    const Folder folder(dir.path());

    EXPECT_EQ(folder.status("a.txt").kind, Kind::file);
    EXPECT_EQ(folder.status("a.txt").size, 3u);
    EXPECT_EQ(folder.status("a.txt").identity, FileHold(dir.path() / "a.txt").identity());
    EXPECT_EQ(folder.status("sub").kind, Kind::folder);
    EXPECT_EQ(folder.status("missing").kind, Kind::none);
    std::vector<std::string> names = folder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));

    const Folder made = folder.child("made", true);
    EXPECT_TRUE(fs::is_directory(dir.path() / "made"));
    EXPECT_EQ(made.path(), dir.path() / "made");
    EXPECT_NO_THROW(folder.child("sub", false));
    EXPECT_THROW(folder.child("missing", false), std::system_error);
    try {
        folder.child("a.txt", true);
        ADD_FAILURE() << "a file was taken for a folder";
    } catch (const WrongKind& e) {
        EXPECT_EQ(e.found, Kind::file);
        EXPECT_STREQ(e.what(), "exists and is not a folder");
    }

    const auto linked = linked_folder(dir);
    if (!linked)
        GTEST_SKIP() << "no links to look at on this system";
    const Folder links(linked->folder);
    EXPECT_EQ(links.status("dir-link").kind, Kind::link);
    try {
        links.child("dir-link", true);
        ADD_FAILURE() << "a link was followed";
    } catch (const WrongKind& e) {
        EXPECT_EQ(e.found, Kind::link);
    }
    // Wine shows links to files of the Unix side as the files they lead to; Windows' own, and
    // POSIX ones, are links.
    if (!test::link_fixture()) {
        EXPECT_EQ(links.status("file-link").kind, Kind::link);
    }
}

TEST(Folder, RemovesAFileOnlyWhileItIsTheOneExpected) {
    test::TempDir dir;
    test::write_file(dir.path() / "a.txt", "first");
    const Folder folder(dir.path());
    const FileIdentity first = folder.status("a.txt").identity;
    fs::remove(dir.path() / "a.txt");
    test::write_file(dir.path() / "b.txt", "keeps the number of the first taken");
    test::write_file(dir.path() / "a.txt", "second");
    if (folder.status("a.txt").identity != first) {
        EXPECT_FALSE(folder.remove_file("a.txt", first));
        EXPECT_TRUE(fs::exists(dir.path() / "a.txt"));
    }
    EXPECT_TRUE(folder.remove_file("a.txt", folder.status("a.txt").identity));
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
    EXPECT_FALSE(folder.remove_file("a.txt", first));
}

TEST(FileHold, RefusesALinkWhenAskedTo) {
    test::TempDir dir;
    const auto linked = linked_folder(dir);
    if (!linked || test::link_fixture())
        GTEST_SKIP() << "no link to a file that this system shows as one";
    const fs::path link = linked->folder / "file-link";
    EXPECT_EQ(read_all_of(FileHold(link)), "theirs");
    try {
        FileHold refused(link, FileHold::Links::refuse);
        ADD_FAILURE() << "the link was followed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), HoldError::link);
    }
}

// Temporaries that a program ended mid-write left behind go once they are a day old, in
// subfolders too; nothing else goes, and no link is followed.
TEST(Sweep, RemovesOnlyOldTemporariesOfOurs) {
    test::TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    const auto add = [&](const fs::path& path, bool is_old) {
        test::write_file(path, utf8_string(path.filename()));
        if (is_old)
            fs::last_write_time(path, old);
    };
    fs::create_directory(dir.path() / "sub");
    const struct {
        const char* name;
        bool old;
        bool goes;
    } files[] = {
        {".si-0123456789abcdef.tmp", true, true},
        {"sub/.si-0123456789abcdef.tmp", true, true},
        {".si-download-0123456789abcdef.tmp", true, true},  // earlier versions' names
        {".si-fedcba9876543210.del", true, true},
        {".si-fedcba9876543210.tmp", false, false},  // a write may still be going on
        {".si-ABCDEF0123456789.tmp", true, false},   // not a name we make
        {".si-0123456789abcde.tmp", true, false},
        {"si-0123456789abcdef.tmp", true, false},
        {"setup.exe", true, false},
    };
    for (const auto& f : files)
        add(dir.path() / f.name, f.old);
    fs::create_directory(dir.path() / ".si-1111111111111111.tmp");

    remove_stale_temporaries(dir.path());
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(dir.path() / f.name), !f.goes) << f.name;
    EXPECT_TRUE(fs::is_directory(dir.path() / ".si-1111111111111111.tmp"));

    if (const auto linked = linked_folder(dir); linked && !test::link_fixture()) {
        add(linked->elsewhere / ".si-2222222222222222.tmp", true);
        fs::create_symlink(linked->elsewhere / ".si-2222222222222222.tmp",
                           linked->folder / ".si-3333333333333333.tmp");
        remove_stale_temporaries(linked->folder);
        EXPECT_TRUE(fs::exists(linked->elsewhere / ".si-2222222222222222.tmp"));
        EXPECT_TRUE(fs::is_symlink(linked->folder / ".si-3333333333333333.tmp"));
    }
    // A folder that cannot be listed is no error.
    EXPECT_NO_THROW(remove_stale_temporaries(dir.path() / "missing"));
}

}  // namespace
}  // namespace si::platform
