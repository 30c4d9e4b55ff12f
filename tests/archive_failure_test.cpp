// How unpacking fails: whatever goes wrong, an older file stays as it was, nothing partial
// takes a name, and nothing outside the folder is touched.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_layout.h"
#include "platform/files.h"
#include "temp_dir.h"
#include "transfer/archive.h"
#include "transfer/member_path.h"
#include "transfer/names.h"
#include "zip_builder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#endif

namespace si {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::string_literals;

// A member that fails for any reason, however far it got, leaves an older file of its name
// as it was and nothing of itself: no partial file under its name, no temporary beside it.
TEST(ExtractZip, AFailingMemberLeavesTheOlderFileAndNothingOfItself) {
    const std::string big = payload(700 * 1024);
    ZipMember corrupt = ZipBuilder::member("setup.exe", big, ZipMethod::deflate);
    corrupt.data[corrupt.data.size() / 2] ^= 0x55;
    ZipMember bad_crc = ZipBuilder::member("setup.exe", big, ZipMethod::bzip2);
    bad_crc.crc ^= 1;
    ZipMember short_declared = ZipBuilder::member("setup.exe", big, ZipMethod::deflate);
    short_declared.size = 1000;  // says 1000 bytes, inflates to 700 KiB
    ZipMember long_declared = ZipBuilder::member("setup.exe", big, ZipMethod::stored);
    long_declared.size += 10;
    struct Case {
        std::string label;
        ZipMember member;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"damaged data halfway", corrupt, "setup.exe: "},
        {"checksum mismatch after all the data", bad_crc, "setup.exe: ZIP bad CRC"},
        {"more data than declared", short_declared,
         "setup.exe: holds more data than the archive declares (1000 bytes)"},
        // The reader's text for this one ends in a line break.
        {"less data than declared", long_declared,
         "setup.exe: ZIP uncompressed data is wrong size (read 716800, expected 716810)"},
    };
    for (const bool older : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label + (older ? ", older file there" : ", name free"));
            Layout layout;
            if (older)
                write_file(layout.out / "setup.exe", "the older, complete installer");
            ZipBuilder()
                .add("first.txt", "1")
                .add_raw(c.member)
                .add("last.txt", "2")
                .write(layout.archive);
            const std::string error = extract(layout);
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            std::map<std::string, std::string> expected = {{"first.txt", "1"}};
            if (older)
                expected["setup.exe"] = "the older, complete installer";
            EXPECT_EQ(layout.files(), expected);
        }
    }
}

// The program's own names in the folder, its records and temporaries, are never an
// archive's: a record unpacked beside an installer would name the publisher it must have.
TEST(ExtractZip, AMemberUnderTheProgramsOwnNamesFailsTheArchive) {
    for (const std::string name : {".setup.exe.pins", ".si-0123456789abcdef0123456789abcdef.pins",
                                   ".si-download-0123456789abcdef.tmp",
                                   "sub/.si-0123456789abcdef.tmp", ".si-x/readme.txt"}) {
        SCOPED_TRACE(name);
        Layout layout;
        write_file(layout.out / ".setup.exe.pins", R"({"publisher": "Good Corp"})");
        ZipBuilder()
            .add("first.txt", "1")
            .add(name, R"({"publisher": "Evil Inc"})")
            .write(layout.archive);
        const std::string error = extract(layout);
        EXPECT_NE(error.find("is kept for the program's own files"), std::string::npos) << error;
        EXPECT_EQ(layout.files(),
                  (std::map<std::string, std::string>{
                      {"first.txt", "1"}, {".setup.exe.pins", R"({"publisher": "Good Corp"})"}}));
    }
    // Names that only look alike are anybody's.
    Layout layout;
    ZipBuilder().add(".pins", "a").add(".si", "b").add("x.pins", "c").write(layout.archive);
    EXPECT_EQ(extract(layout), "");
}

#ifndef _WIN32
// A member that fails never takes a file that arrived under its name meanwhile, a download
// renamed into place while the member was written, say: it only ever gives up its own file.
TEST(ExtractZip, AFailingMemberLeavesAFileThatTookItsNameMeanwhile) {
    Layout layout;
    ZipMember bad_crc =
        ZipBuilder::member("setup.exe", std::string(64 * 1024 * 1024, 'y'), ZipMethod::stored);
    bad_crc.crc ^= 1;
    ZipBuilder().add_raw(bad_crc).write(layout.archive);
    write_file(layout.root / "download", "a newer download");
    ExtractOptions options;
    std::thread download;
    // Called just before the members are written: the download is renamed into place a moment
    // later, while the member is still being written.
    options.free_space = [&](const fs::path&) {
        download = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fs::rename(layout.root / "download", layout.out / "setup.exe");
        });
        return std::uint64_t(1) << 40;
    };
    {
        const platform::FileHold held(layout.archive);
        EXPECT_THROW(extract_zip(held, layout.out, options), ArchiveError);
    }
    download.join();
    EXPECT_EQ(layout.files(),
              (std::map<std::string, std::string>{{"setup.exe", "a newer download"}}));
}

// A program killed while it unpacks a member leaves nothing of the member under its name:
// the next run would take a part of a program for the program.
TEST(ExtractZip, AProgramKilledMidMemberLeavesNothingUnderItsName) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older file there" : "the name free");
        Layout layout;
        if (older)
            write_file(layout.out / "tool.exe", "the older, complete tool");
        ZipBuilder()
            .add("tool.exe", std::string(128 * 1024 * 1024, 'x'), ZipMethod::stored)
            .write(layout.archive);
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ExtractOptions options;
            options.free_space = [&](const fs::path&) {
                (void)!::write(started[1], "s", 1);
                return std::uint64_t(1) << 40;
            };
            const platform::FileHold held(layout.archive);
            extract_zip(held, layout.out, options);
            ::_exit(0);
        }
        ::close(started[1]);
        char byte = 0;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the member was complete before the kill";
        std::map<std::string, std::string> expected;
        if (older)
            expected["tool.exe"] = "the older, complete tool";
        std::map<std::string, std::string> left = layout.files();
        // A temporary of ours may stay for the sweep; nothing under a real name.
        std::erase_if(left,
                      [](const auto& entry) { return platform::is_temporary_name(entry.first); });
        EXPECT_EQ(left, expected);
    }
}
#endif

// A member whose target is the archive being unpacked, whatever spelling or name leads
// there, fails the archive before anything of it is written; the archive stays as it was.
TEST(ExtractZip, AMemberThatIsTheArchiveItselfFailsIt) {
    struct Case {
        std::string member;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"pack.zip", "pack.zip"},           {"./pack.zip", "pack.zip"},
        {"a/../pack.zip", "a/pack.zip"},    {"/pack.zip", "pack.zip"},
        {"../pack.zip", "pack.zip"},        {"alias.zip", "alias.zip"},  // a hard link to it
        {"sub/inner.zip", "sub/inner.zip"},  // a hard link in a folder below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        TempDir temp;
        const fs::path archive = temp.path() / "pack.zip";
        fs::create_directory(temp.path() / "a");
        fs::create_directory(temp.path() / "sub");
        const std::string bytes = ZipBuilder()
                                      .add("before.txt", "b")
                                      .add(c.member, "member bytes", ZipMethod::stored)
                                      .add("after.txt", "a")
                                      .bytes();
        write_file(archive, bytes);
        fs::create_hard_link(archive, temp.path() / "alias.zip");
        fs::create_hard_link(archive, temp.path() / "sub" / "inner.zip");
        std::string error;
        try {
            extract_zip(archive, temp.path(), PathRules::posix);
        } catch (const ArchiveError& e) {
            error = e.what();
        }
        if (c.shown == "a/pack.zip") {
            // ".." is dropped, not resolved: this member goes into a/ and is no threat.
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(error, c.shown + ": this is the archive being unpacked");
        EXPECT_EQ(read_file(archive), bytes);
        EXPECT_EQ(read_file(temp.path() / "before.txt"), "b");
        EXPECT_FALSE(fs::exists(temp.path() / "after.txt"));
    }
}

// The members' declared sizes, with a reserve, must fit the free space before anything is
// written; the message names what is needed and what is free.
TEST(ExtractZip, AnArchiveThatDoesNotFitTheFreeSpaceFailsBeforeWriting) {
    constexpr std::uint64_t mib = 1024 * 1024;
    // A bomb in miniature: 48 MiB of zeros deflate to about 48 KiB.
    const std::string zeros(48 * mib, '\0');
    ZipMember lying = ZipBuilder::member("huge.bin", "small", ZipMethod::stored);
    lying.size = 0xfffffff0u;  // declares almost 4 GiB
    struct Case {
        std::string label;
        ZipBuilder zip;
        std::uint64_t free;
        std::string error;  // "" when it fits
    };
    const std::vector<Case> cases = {
        {"fits with the reserve", ZipBuilder().add("zeros.bin", zeros).add("b.txt", "bb"),
         48 * mib + 2 + 64 * mib, ""},
        {"one byte short of the reserve", ZipBuilder().add("zeros.bin", zeros).add("b.txt", "bb"),
         48 * mib + 1 + 64 * mib,
         "not enough free space: unpacking needs 48.0 MiB and 64.0 MiB to spare, but 112.0 MiB "
         "is free"},
        {"a bomb on a nearly full disk", ZipBuilder().add("zeros.bin", zeros), 10 * mib,
         "not enough free space: unpacking needs 48.0 MiB and 64.0 MiB to spare, but 10.0 MiB "
         "is free"},
        {"the reserve grows with the archive", ZipBuilder().add_raw(lying), 4300 * mib,
         "not enough free space: unpacking needs 4.0 GiB and 204.8 MiB to spare, but 4.2 GiB "
         "is free"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout;
        write_file(layout.out / "zeros.bin", "older");
        c.zip.write(layout.archive);
        ExtractOptions options;
        options.rules = PathRules::posix;
        std::vector<fs::path> asked;
        options.free_space = [&](const fs::path& folder) {
            asked.push_back(folder);
            return c.free;
        };
        std::string error;
        try {
            extract_zip(platform::FileHold(layout.archive), layout.out, options);
        } catch (const ArchiveError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(asked, std::vector<fs::path>{layout.out});
        if (c.error.empty())
            EXPECT_EQ(read_file(layout.out / "zeros.bin"), zeros);
        else
            EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{{"zeros.bin", "older"}}));
    }
}

// A link or junction inside the folder is never followed, on Windows either, where the file
// system library does not see them: under Wine, a link of the Unix side in the folder of links
// the build made (SI_LINK_FIXTURE; "dir-link" leads to ../elsewhere).
TEST(ExtractZip, AFolderLinkInTheWayFailsTheMember) {
    const char* fixture = std::getenv("SI_LINK_FIXTURE");
    if (fixture == nullptr)
        GTEST_SKIP() << "no folder of links made by the build (POSIX links are tested below)";
    const fs::path links = fs::path(fixture) / "links";
    const fs::path elsewhere = fs::path(fixture) / "elsewhere";
    TempDir dir;
    const fs::path archive = dir.path() / "kit.zip";
    ZipBuilder().add("dir-link/x.txt", "through the link").write(archive);
    try {
        extract_zip(archive, links);
        ADD_FAILURE() << "unpacked through the link";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("\"dir-link\" is a link or junction"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
}

#ifndef _WIN32
// Existing links inside the folder are never followed out of it: a link in a file's place is
// replaced by the file, a link in a folder's place fails the member.
TEST(ExtractZip, ExistingLinksAreNotFollowed) {
    Layout layout;
    const fs::path outside_file = layout.root / "outside.txt";
    const fs::path outside_folder = layout.root / "outside";
    write_file(outside_file, "outside");
    fs::create_directory(outside_folder);
    fs::create_symlink(outside_file, layout.out / "setup.exe");
    fs::create_symlink(outside_folder, layout.out / "docs");

    ZipBuilder().add("setup.exe", "inside").write(layout.archive);
    EXPECT_EQ(extract(layout), "");
    EXPECT_FALSE(fs::is_symlink(layout.out / "setup.exe"));
    EXPECT_EQ(read_file(layout.out / "setup.exe"), "inside");
    EXPECT_EQ(read_file(outside_file), "outside");

    for (const std::string name : {"docs/readme.txt", "docs/sub/readme.txt", "docs/"}) {
        SCOPED_TRACE(name);
        ZipBuilder zip;
        if (name.back() == '/')
            zip.add_dir(name);
        else
            zip.add(name, "through the link");
        zip.write(layout.archive);
        EXPECT_EQ(extract(layout).rfind(member_path(name) + ": \"docs\" is a symbolic link", 0),
                  0u);
        EXPECT_TRUE(fs::is_empty(outside_folder));
        EXPECT_TRUE(fs::is_symlink(layout.out / "docs"));
    }
}

// A FIFO is not a file to overwrite. (The reader opened here only keeps a faulty extraction,
// which would open the FIFO for writing, from waiting forever for one.)
TEST(ExtractZip, ExistingSpecialFileIsNotWritten) {
    Layout layout;
    const fs::path pipe = layout.out / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ZipBuilder().add("pipe", "data").write(layout.archive);
    EXPECT_EQ(extract(layout), "pipe: exists and is not a regular file");
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
}

// A write that the system refuses fails the member with the system's reason, and leaves the
// older file of its name and nothing of the member.
TEST(ExtractZip, WriteErrorNamesTheMember) {
    Layout layout;
    write_file(layout.out / "big.bin", "older");
    ZipBuilder().add("first.txt", "1").add("big.bin", payload(1024 * 1024)).write(layout.archive);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string error = extract(layout);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(error, "big.bin: File too large");
    EXPECT_EQ(layout.files(),
              (std::map<std::string, std::string>{{"first.txt", "1"}, {"big.bin", "older"}}));
}

// Runs `body` in a child process with a file system of `size` bytes mounted on `where`, in a
// mount namespace of its own, so the mount vanishes with the child whatever happens. Returns
// the child's report, or nullopt when this machine does not allow it (no root, no namespaces).
std::optional<std::string> on_small_file_system(const fs::path& where, const std::string& size,
                                                const std::function<std::string()>& body) {
    const auto out = test::run_in_child([&] {
        const std::string options = "size=" + size;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("si-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("SKIP");
        }
        return "RAN " + body();
    });
    if (!out || !out->starts_with("RAN "))
        return std::nullopt;
    return out->substr(4);
}

// A disk that fills up while a member is written (the free-space check passed, say, because
// something else took the space meanwhile) fails the archive cleanly: the space is given back,
// the older file and the members before stay, the archive stays.
TEST(ExtractZip, ADiskThatFillsUpFailsTheArchiveCleanly) {
    Layout layout;
    const std::string big = payload(3 * 1024 * 1024);
    ZipBuilder()
        .add("first.txt", "1")
        .add("big.bin", big)
        .add("last.txt", "2")
        .write(layout.archive);
    const auto report = on_small_file_system(layout.out, "2m", [&] {
        write_file(layout.out / "big.bin", "older");
        ExtractOptions options;
        options.rules = PathRules::posix;
        options.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; };
        std::string out;
        try {
            extract_zip(platform::FileHold(layout.archive), layout.out, options);
            out = "no failure";
        } catch (const ArchiveError& e) {
            out = e.what();
        }
        for (const auto& [name, content] : layout.files())
            out += "\n" + name + "=" + content;
        struct statvfs info {};
        ::statvfs(layout.out.c_str(), &info);
        out += "\nfree=" + std::to_string(info.f_bavail * info.f_frsize);
        return out;
    });
    if (!report)
        GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(report->substr(0, report->rfind("\nfree=")),
              "big.bin: No space left on device\nbig.bin=older\nfirst.txt=1");
    EXPECT_GT(std::stoull(report->substr(report->rfind("free=") + 5)), 1024u * 1024u);
    EXPECT_EQ(read_file(layout.archive),
              ZipBuilder().add("first.txt", "1").add("big.bin", big).add("last.txt", "2").bytes());
}

// Names are read as UTF-8 whatever the locale, and the caller's locale is left as it was.
TEST(ExtractZip, LocaleIsLeftAsItWas) {
    const locale_t before = uselocale(static_cast<locale_t>(0));
    Layout layout;
    ZipBuilder().add("ünïcode.txt", "u").write(layout.archive);
    EXPECT_EQ(extract(layout), "");
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
    EXPECT_EQ(read_file(layout.out / utf8_path("ünïcode.txt")), "u");
}
#endif
}  // namespace
}  // namespace si
