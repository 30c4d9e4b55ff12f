#include "jobs/archive.h"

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

#include "jobs/names.h"
#include "platform/files.h"
#include "temp_dir.h"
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
using test::TempDir;
using test::ZipBuilder;
using test::ZipMember;
using test::ZipMethod;

using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// member_path

struct PathCase {
    std::string name;
    std::string posix;
    std::string windows;
};

TEST(MemberPath, MapsNamesUnderBothRuleSets) {
    const std::vector<PathCase> cases = {
        // Ordinary names, '\' as a separator too.
        {"a.txt", "a.txt", "a.txt"},
        {"dir\\sub\\file.txt", "dir/sub/file.txt", "dir/sub/file.txt"},
        {"dir/", "dir", "dir"},
        {"naïve/日本語.txt", "naïve/日本語.txt", "naïve/日本語.txt"},
        {".hidden/ lead", ".hidden/ lead", ".hidden/ lead"},
        // Climbing out and absolute names.
        {"../foo/bar", "foo/bar", "foo/bar"},
        {"foo/../../bar", "foo/bar", "foo/bar"},
        {"..\\..\\evil", "evil", "evil"},
        {"/foo/bar", "foo/bar", "foo/bar"},
        {"///foo", "foo", "foo"},
        {"./a/./b//c", "a/b/c", "a/b/c"},
        // Drive letters, only as a single letter at the start of the first part kept.
        {"C:\\foo\\bar", "foo/bar", "foo/bar"},
        {"c:/foo", "foo", "foo"},
        {"C:foo/bar", "foo/bar", "foo/bar"},
        {"a:b\\c<d>e|f\"g?h*i", "b/c<d>e|f\"g?h*i", "b/c_d_e_f_g_h_i"},
        {"ab:c/d", "ab:c/d", "ab_c/d"},
        {"1:foo", "1:foo", "1_foo"},
        {"foo/C:bar", "foo/C:bar", "foo/C_bar"},
        {"/C:/foo", "foo", "foo"},
        {"../C:x/y", "x/y", "x/y"},
        {"C:D:x", "x", "x"},
        {"./C:../D:/e", "e", "e"},
        {"//server/share/C:/foo", "foo", "foo"},
        {"a/C:/foo", "a/C:/foo", "a/C_/foo"},
        // Network shares and device or long-path prefixes.
        {"//server/share/foo/bar", "foo/bar", "foo/bar"},
        {"\\\\server\\share\\foo", "foo", "foo"},
        {"\\\\?\\C:\\foo\\bar", "foo/bar", "foo/bar"},
        {"//?/C:/foo", "foo", "foo"},
        {"\\\\?\\UNC\\server\\share\\foo", "foo", "foo"},
        {"//?/unc/server/share/foo", "foo", "foo"},
        {"\\\\?\\UNCLE\\foo", "UNCLE/foo", "UNCLE/foo"},
        {"\\\\.\\COM1\\x", "COM1/x", "_COM1/x"},
        {"CONIN$", "CONIN$", "_CONIN$"},
        {"sub/CONOUT$.txt", "sub/CONOUT$.txt", "sub/_CONOUT$.txt"},
        {"conin$x", "conin$x", "conin$x"},
        // Trailing dots and spaces, and parts that the Windows rules leave empty.
        {"foo./bar ", "foo./bar ", "foo/bar"},
        {"...", "...", ""},
        {".. /x", ".. /x", "x"},
        {". ./x", ". ./x", "x"},
        {"a. . ./b", "a. . ./b", "a/b"},
        {"?.", "?.", "_"},
        {":", ":", "_"},
        {"tab\there\x1f", "tab\there\x1f", "tab_here_"},
        {"a\0b"s, "a_b", "a_b"},
        // Device names, which Windows would open instead of a file.
        {"aux.c", "aux.c", "_aux.c"},
        {"dir/NUL", "dir/NUL", "dir/_NUL"},
        {"com1.txt/x", "com1.txt/x", "_com1.txt/x"},
        {"Lpt\xC2\xB9", "Lpt\xC2\xB9", "_Lpt\xC2\xB9"},
        {"CON. /prn .tar.gz", "CON. /prn .tar.gz", "_CON/_prn .tar.gz"},
        {"console/COM10/nul_", "console/COM10/nul_", "console/COM10/nul_"},
        // Nothing left.
        {"", "", ""},
        {"/", "", ""},
        {"../..", "", ""},
        {"C:\\", "", ""},
        {"C:", "", ""},
        {"\\\\server", "", ""},
        {"//server/share", "", ""},
        {"\\\\?\\", "", ""},
        {"\\\\.\\", "", ""},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(member_path(c.name, PathRules::posix), c.posix) << "posix: " << c.name;
        EXPECT_EQ(member_path(c.name, PathRules::windows), c.windows) << "windows: " << c.name;
    }
}

// Whatever the name, the result is relative and has no part that is empty, "." or "..", nor
// a drive at its start; under the Windows rules it also holds no character Windows refuses,
// and no part ends in a dot or a space; under both, mapping it again changes nothing.
TEST(MemberPath, NoNameEscapesTheFolder) {
    const std::string alphabet = "./\\:C? \"a\x01\0"s;
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 50000; ++i) {
        std::string name;
        for (std::size_t n = length(random); n > 0; --n)
            name += alphabet[pick(random)];
        for (const PathRules rules : {PathRules::posix, PathRules::windows}) {
            const std::string result = member_path(name, rules);
            const char* rules_name = rules == PathRules::posix ? "posix" : "windows";
            SCOPED_TRACE(::testing::Message()
                         << rules_name << " [" << name << "] -> [" << result << "]");
            if (result.empty())
                continue;
            ASSERT_NE(result.front(), '/');
            ASSERT_EQ(result.find('\\'), std::string::npos);
            ASSERT_EQ(result.find('\0'), std::string::npos);
            ASSERT_FALSE(result.size() >= 2 && result[1] == ':' &&
                         std::isalpha(static_cast<unsigned char>(result[0])));
            std::istringstream parts(result);
            for (std::string part; std::getline(parts, part, '/');) {
                ASSERT_FALSE(part.empty());
                ASSERT_NE(part, ".");
                ASSERT_NE(part, "..");
                if (rules == PathRules::windows) {
                    ASSERT_EQ(part.find_first_of(":<>|\"?*\x01"), std::string::npos);
                    ASSERT_NE(part.back(), '.');
                    ASSERT_NE(part.back(), ' ');
                }
            }
            ASSERT_EQ(member_path(result, rules), result);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// extract_zip

// Stands for a folder in a listing.
const std::string folder_entry = "<folder>";

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file's content as a listing shows it: short content as it is, long content by its size
// and checksum, so that a failing comparison stays readable.
std::string describe(const std::string& content) {
    if (content.size() <= 64)
        return content;
    return "<" + std::to_string(content.size()) + " bytes, CRC " +
           std::to_string(ZipBuilder::crc32(content)) + ">";
}

// Everything under `root`: relative path -> described content, folder_entry for a folder, "->
// target" for a symbolic link (never followed).
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> result;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::u8string relative = entry.path().lexically_relative(root).generic_u8string();
        const std::string name(relative.begin(), relative.end());
        if (entry.is_symlink())
            result[name] = "-> " + utf8_string(fs::read_symlink(entry.path()));
        else if (entry.is_directory())
            result[name] = folder_entry;
        else
            result[name] = describe(read_file(entry.path()));
    }
    return result;
}

// Data that compresses somewhat but not to nothing, and spans several read blocks.
std::string payload(std::size_t size) {
    std::string text;
    text.reserve(size);
    std::mt19937 random(7);
    while (text.size() < size)
        text += "line " + std::to_string(random() % 1000) + " of the payload\n";
    text.resize(size);
    return text;
}

// Every fixture extracts into <root>/a/b/out, deep enough that a name climbing out with up
// to three ".." parts would show up in the listing of <root>.
struct Layout {
    TempDir temp;
    fs::path root = temp.path();
    fs::path archive = root / "in.zip";
    fs::path out = root / "a" / "b" / "out";
    Layout() { fs::create_directories(out); }

    // The listing of <root> without the archive and the folders leading to out, with paths
    // relative to out; anything outside out keeps a "../" path and shows up too.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> result;
        for (const auto& [name, content] : listing(root)) {
            if (name == "in.zip" || name == "a" || name == "a/b" || name == "a/b/out")
                continue;
            const std::string prefix = "a/b/out/";
            if (name.compare(0, prefix.size(), prefix) == 0)
                result[name.substr(prefix.size())] = content;
            else
                result["../../../" + name] = content;
        }
        return result;
    }
};

// Returns "" on success, else the ArchiveError's message; any other exception fails the test.
std::string extract(const Layout& layout, PathRules rules = PathRules::posix) {
    try {
        extract_zip(layout.archive, layout.out, rules);
        return "";
    } catch (const ArchiveError& e) {
        const std::string what = e.what();
        EXPECT_NE(what, "");
        // The reader's own texts may end in a line break; none may reach the status line.
        EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << what;
        EXPECT_FALSE(!what.empty() && std::isspace(static_cast<unsigned char>(what.back())))
            << what;
        return what;
    }
}

ZipMember with(ZipMember member, const std::function<void(ZipMember&)>& change) {
    change(member);
    return member;
}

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
    EXPECT_EQ(error.rfind("Cannot open " + layout.archive.string(), 0), 0u) << error;
#ifdef _WIN32
    // The system's own text, which differs between Windows versions and Wine.
    EXPECT_GT(error.size(), ("Cannot open " + layout.archive.string() + ": ").size()) << error;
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
         "Not enough free space: unpacking needs 48.0 MiB and 64.0 MiB to spare, but 112.0 MiB "
         "is free"},
        {"a bomb on a nearly full disk", ZipBuilder().add("zeros.bin", zeros), 10 * mib,
         "Not enough free space: unpacking needs 48.0 MiB and 64.0 MiB to spare, but 10.0 MiB "
         "is free"},
        {"the reserve grows with the archive", ZipBuilder().add_raw(lying), 4300 * mib,
         "Not enough free space: unpacking needs 4.0 GiB and 204.8 MiB to spare, but 4.2 GiB "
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
