#include "jobs/archive.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zip_builder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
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
        EXPECT_NE(std::string(e.what()), "");
        return e.what();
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
        {"a name without the UTF-8 flag keeps its bytes",
         ZipBuilder().add_raw(
             with(ZipBuilder::member("caf\x82.txt", "raw"), [](ZipMember& m) { m.flags = 0; })),
         {{"caf\x82.txt", "raw"}},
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
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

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

// A write that the system refuses fails the member with the system's reason.
TEST(ExtractZip, WriteErrorNamesTheMember) {
    Layout layout;
    ZipBuilder().add("big.bin", payload(1024 * 1024)).write(layout.archive);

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
