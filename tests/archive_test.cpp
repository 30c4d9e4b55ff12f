#include "transfer/archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_layout.h"
#include "platform/file_hold.h"
#include "transfer/names.h"
#include "zip_builder.h"

namespace si {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::string_literals;

struct FixtureCase {
    std::string label;
    ZipBuilder zip;
    std::map<std::string, std::string> expected;  // the whole content of the folder afterwards
    std::string error;                            // "" for success, else part of the message
    PathRules rules = PathRules::posix;
};

// A name without the UTF-8 flag keeps its bytes where names are bytes. Windows names are
// characters: there the bytes are read in the OEM code page of the user's locale, where 0x82
// is "é" on Western systems (437, 850), as the tests run; the test runs with the program's
// manifest, under which the process's own code pages are UTF-8.
#ifdef _WIN32
#define UNFLAGGED_NAME_RULE " is read in the OEM code page"
#define UNFLAGGED_NAME_SAVED "caf\u00e9.txt"
#else
#define UNFLAGGED_NAME_RULE " keeps its bytes"
#define UNFLAGGED_NAME_SAVED "caf\x82.txt"
#endif

TEST(ExtractZip, FixtureArchives) {
    const std::string big = payload(700 * 1024);
    const auto flip_crc = [](ZipMember& m) { m.crc ^= 1; };
    const std::vector<FixtureCase> cases = {
        {"stored", ZipBuilder().add("s.bin", big, ZipMethod::stored), {{"s.bin", big}}, ""},
        {"deflate", ZipBuilder().add("d.bin", big, ZipMethod::deflate), {{"d.bin", big}}, ""},
        {"bzip2", ZipBuilder().add("b.bin", big, ZipMethod::bzip2), {{"b.bin", big}}, ""},
        {"lzma", ZipBuilder().add("l.bin", big, ZipMethod::lzma), {{"l.bin", big}}, ""},
        {"empty member", ZipBuilder().add("empty", ""), {{"empty", ""}}, ""},
        {"nested folders",
         ZipBuilder().add("x/y/z.txt", "deep").add_dir("empty/dir").add("x/top.txt", "top"),
         {{"x", folder_entry},
          {"x/y", folder_entry},
          {"x/y/z.txt", "deep"},
          {"x/top.txt", "top"},
          {"empty", folder_entry},
          {"empty/dir", folder_entry}},
         ""},
        // Each member goes into its own folders whatever came before it: deeper, shallower,
        // beside, back again, and folder names that start alike.
        {"folders revisited",
         ZipBuilder()
             .add("a/b/1", "1")
             .add("c/2", "2")
             .add("a/b/3", "3")
             .add("a/4", "4")
             .add("a/b/c/5", "5")
             .add("6", "6")
             .add("ab/7", "7")
             .add("a/b/8", "8")
             .add_dir("a/b/c/d")
             .add("a/b/9", "9"),
         {{"a", folder_entry},
          {"a/b", folder_entry},
          {"a/b/1", "1"},
          {"c", folder_entry},
          {"c/2", "2"},
          {"a/b/3", "3"},
          {"a/4", "4"},
          {"a/b/c", folder_entry},
          {"a/b/c/5", "5"},
          {"6", "6"},
          {"ab", folder_entry},
          {"ab/7", "7"},
          {"a/b/8", "8"},
          {"a/b/c/d", folder_entry},
          {"a/b/9", "9"}},
         ""},
        {"names made on Windows",
         ZipBuilder().add_raw(with(ZipBuilder::member("win\\sub\\f.txt", "w"),
                                   [](ZipMember& m) {
                                       m.host = test::zip_host_dos;
                                       m.external_attrs = 0x20;
                                   })),
         {{"win", folder_entry}, {"win/sub", folder_entry}, {"win/sub/f.txt", "w"}},
         ""},
        {"UTF-8 names",
         ZipBuilder().add("naïve/日本語.txt", "uni"),
         {{"naïve", folder_entry}, {"naïve/日本語.txt", "uni"}},
         ""},
        {"a name without the UTF-8 flag" UNFLAGGED_NAME_RULE,
         ZipBuilder().add_raw(
             with(ZipBuilder::member("caf\x82.txt", "raw"), [](ZipMember& m) { m.flags = 0; })),
         {{UNFLAGGED_NAME_SAVED, "raw"}},
         ""},
        {"a later member of the same name wins",
         ZipBuilder().add("twice.txt", "first, longer").add("twice.txt", "2nd"),
         {{"twice.txt", "2nd"}},
         ""},
        {"names climbing out stay inside",
         ZipBuilder()
             .add("../evil1", "1")
             .add("/abs/evil2", "2")
             .add("C:\\evil3", "3")
             .add("..\\..\\..\\evil4", "4")
             .add("//server/share/evil5", "5"),
         {{"evil1", "1"},
          {"abs", folder_entry},
          {"abs/evil2", "2"},
          {"evil3", "3"},
          {"evil4", "4"},
          {"evil5", "5"}},
         ""},
        {"names left empty are skipped",
         ZipBuilder().add("..", "dots").add("C:\\", "drive").add_dir("./").add("kept", "k"),
         {{"kept", "k"}},
         ""},
        {"the Windows rules",
         ZipBuilder().add("xy:z?.txt ", "w").add("d. /f*", "f"),
         {{"xy_z_.txt", "w"}, {"d", folder_entry}, {"d/f_", "f"}},
         "",
         PathRules::windows},
        {"link members are not created",
         ZipBuilder()
             .add_symlink("link", "../../../outside")
             .add_symlink("dir/link", "/etc")
             .add("after.txt", "a"),
         {{"after.txt", "a"}},
         ""},
        {"a link member does not become a folder to write through",
         ZipBuilder().add_symlink("up", "../../..").add("up/escaped.txt", "e"),
         {{"up", folder_entry}, {"up/escaped.txt", "e"}},
         ""},
        {"encrypted member",
         ZipBuilder()
             .add("before.txt", "b")
             .add_raw(
                 with(ZipBuilder::member("secret.txt", "0123456789ab-hidden", ZipMethod::stored),
                      [](ZipMember& m) { m.flags |= test::zip_flag_encrypted; }))
             .add("after.txt", "a"),
         {{"before.txt", "b"}},
         "secret.txt: Passphrase required for this entry"},
        {"encrypted link member",
         ZipBuilder().add_raw(with(ZipBuilder::symlink("link", "0123456789abtarget"),
                                   [](ZipMember& m) { m.flags |= test::zip_flag_encrypted; })),
         {},
         "link: Encrypted member"},
        {"unknown method",
         ZipBuilder()
             .add("before.txt", "b")
             .add_raw(with(ZipBuilder::member("odd.bin", "odd", ZipMethod::stored),
                           [](ZipMember& m) { m.method = 77; })),
         {{"before.txt", "b"}},
         "odd.bin: Unsupported ZIP compression method (77"},
        {"xz, which the reader knows, is not an allowed method",
         ZipBuilder().add("before.txt", "b").add("x.bin", "xz data", ZipMethod::xz),
         {{"before.txt", "b"}},
         "x.bin: Unsupported ZIP compression method (xz)"},
        {"checksum mismatch leaves nothing of the member",
         ZipBuilder()
             .add("before.txt", "b")
             .add_raw(with(ZipBuilder::member("crc.bin", big, ZipMethod::deflate), flip_crc))
             .add("after.txt", "a"),
         {{"before.txt", "b"}},
         "crc.bin: ZIP bad CRC"},
        {"checksum mismatch of a small stored member",
         ZipBuilder().add_raw(
             with(ZipBuilder::member("crc.txt", "tiny", ZipMethod::stored), flip_crc)),
         {},
         "crc.txt: ZIP bad CRC"},
        {"a file where a folder part is needed",
         ZipBuilder().add("a", "file").add("a/b", "below"),
         {{"a", "file"}},
         "a/b: \"a\" exists and is not a folder"},
        {"a file where a folder member was",
         ZipBuilder().add_dir("d").add("d", "file"),
         {{"d", folder_entry}},
         "d: a folder of that name exists"},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout;
        c.zip.write(layout.archive);
        const std::string error = extract(layout, c.rules);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        std::map<std::string, std::string> expected;
        for (const auto& [name, content] : c.expected)
            expected[name] = content == folder_entry ? content : describe(content);
        EXPECT_EQ(layout.files(), expected);
        EXPECT_TRUE(fs::exists(layout.archive));
    }
}

// Archives the reader cannot open at all fail before anything is written.
TEST(ExtractZip, UnreadableArchives) {
    const std::string whole = ZipBuilder().add("a.txt", payload(5000)).add("b.txt", "b").bytes();
    struct Case {
        std::string label;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"truncated to half", whole.substr(0, whole.size() / 2), "Unrecognized archive format"},
        {"end record cut", whole.substr(0, whole.size() - 5), "Unrecognized archive format"},
        {"empty file", "", "Unrecognized archive format"},
        {"not an archive", "just some text\n", "Unrecognized archive format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Layout layout;
        write_file(layout.archive, c.bytes);
        const std::string error = extract(layout);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{}));
    }
}

TEST(ExtractZip, MissingArchiveOrFolderNamedLikeOne) {
    Layout layout;
    std::string error = extract(layout);
    EXPECT_EQ(error.rfind("cannot open " + layout.archive.string(), 0), 0u) << error;
#ifdef _WIN32
    // The system's own text, which differs between Windows versions and Wine.
    EXPECT_GT(error.size(), ("cannot open " + layout.archive.string() + ": ").size()) << error;
#else
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
#endif

    fs::create_directory(layout.archive);
    error = extract(layout);
    EXPECT_NE(error, "");
    EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{}));
}

// A damaged compressed stream fails the member and stops the archive.
TEST(ExtractZip, CorruptDeflateData) {
    ZipMember bad = ZipBuilder::member("bad.bin", payload(700 * 1024), ZipMethod::deflate);
    bad.data[bad.data.size() / 2] ^= 0x55;
    Layout layout;
    ZipBuilder().add_raw(bad).add("after.txt", "a").write(layout.archive);
    const std::string error = extract(layout);
    EXPECT_EQ(error.rfind("bad.bin: ", 0), 0u) << error;
    EXPECT_EQ(layout.files().count("after.txt"), 0u);
}

// However many threads unpack the members' data, the outcome is that of one member after
// another: a later member of a name replaces an earlier one, and a member that fails ends the
// archive there, with every member before it in place, nothing of those after it, and no new
// file left nameless anywhere. Far more members than the threads run ahead by.
TEST(ExtractZip, OnAnyNumberOfThreadsMembersEndAsOneAfterAnother) {
    constexpr int count = 300;
    const auto name = [](int i) {
        return "f" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".txt";
    };
    // Every fiftieth member spans several read blocks.
    const auto content = [](int i) {
        return i % 50 == 0 ? payload(300 * 1024) : "member " + std::to_string(i);
    };
    for (const int failing : {-1, 150}) {
        ZipBuilder builder;
        std::map<std::string, std::string> expected = {{"late.txt", "older"}};
        for (int i = 0; i < count; ++i) {
            if (i == 3 || i == 250) {
                builder.add("dup.txt", "dup " + std::to_string(i));
                if (failing < 0 || i < failing)
                    expected["dup.txt"] = "dup " + std::to_string(i);
            }
            if (i == 200) {
                builder.add("late.txt", "newer");
                if (failing < 0)
                    expected["late.txt"] = "newer";
            }
            ZipMember member = ZipBuilder::member(name(i), content(i), ZipMethod::deflate);
            if (i == failing)
                member.crc ^= 1;
            builder.add_raw(member);
            if (failing >= 0 && i >= failing)
                continue;
            expected["f" + std::to_string(i % 7)] = folder_entry;
            expected[name(i)] = describe(content(i));
        }
        for (const unsigned threads : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE((failing < 0 ? "no member fails" : "member 150 fails") +
                         std::string(", ") + std::to_string(threads) + " threads");
            Layout layout;
            builder.write(layout.archive);
            write_file(layout.out / "late.txt", "older");
            ExtractOptions options;
            options.rules = PathRules::posix;
            options.threads = threads;
            std::string error;
            try {
                extract_zip(platform::FileHold(layout.archive), layout.out, options);
            } catch (const ArchiveError& e) {
                error = e.what();
            }
            if (failing < 0)
                EXPECT_EQ(error, "");
            else
                EXPECT_EQ(error.rfind(name(failing) + ": ZIP bad CRC", 0), 0u) << error;
            EXPECT_EQ(layout.files(), expected);
        }
    }
}

TEST(ExtractZip, OverwritesExistingFilesAndKeepsOthers) {
    Layout layout;
    write_file(layout.out / "setup.exe", "an older and much longer version of the file");
    write_file(layout.out / "other.txt", "untouched");
    fs::create_directory(layout.out / "docs");
    write_file(layout.out / "docs" / "old.txt", "old");
    ZipBuilder().add("setup.exe", "new").add("docs/new.txt", "new doc").write(layout.archive);
    EXPECT_EQ(extract(layout), "");
    EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{{"setup.exe", "new"},
                                                                  {"other.txt", "untouched"},
                                                                  {"docs", folder_entry},
                                                                  {"docs/old.txt", "old"},
                                                                  {"docs/new.txt", "new doc"}}));
}

// A member that fails before any of its data is read leaves an existing file of its name as it
// was.
TEST(ExtractZip, RefusedMemberLeavesExistingFile) {
    Layout layout;
    write_file(layout.out / "secret.txt", "keep me");
    write_file(layout.out / "odd.bin", "keep me too");
    write_file(layout.out / "broken.bin", "and me");
    // 0xff starts a deflate block of the reserved type 3: the stream fails at once.
    ZipBuilder()
        .add_raw(with(ZipBuilder::member("broken.bin", "content"),
                      [](ZipMember& m) { m.data = std::string(16, '\xff'); }))
        .write(layout.archive);
    EXPECT_EQ(extract(layout).rfind("broken.bin: ZIP decompression failed", 0), 0u);
    ZipBuilder()
        .add_raw(with(ZipBuilder::member("secret.txt", "0123456789ab-hidden", ZipMethod::stored),
                      [](ZipMember& m) { m.flags |= test::zip_flag_encrypted; }))
        .write(layout.archive);
    EXPECT_NE(extract(layout), "");
    ZipBuilder()
        .add_raw(with(ZipBuilder::member("odd.bin", "odd", ZipMethod::stored),
                      [](ZipMember& m) { m.method = 77; }))
        .write(layout.archive);
    EXPECT_NE(extract(layout), "");
    EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{{"secret.txt", "keep me"},
                                                                  {"odd.bin", "keep me too"},
                                                                  {"broken.bin", "and me"}}));
}

TEST(ExtractZip, ExistingFolderWhereTheArchiveHasAFile) {
    Layout layout;
    fs::create_directory(layout.out / "setup.exe");
    write_file(layout.out / "setup.exe" / "inside.txt", "kept");
    ZipBuilder().add("setup.exe", "file").write(layout.archive);
    const std::string error = extract(layout);
    EXPECT_EQ(error, "setup.exe: a folder of that name exists");
    EXPECT_EQ(layout.files(), (std::map<std::string, std::string>{
                                  {"setup.exe", folder_entry}, {"setup.exe/inside.txt", "kept"}}));
}

}  // namespace
}  // namespace si
