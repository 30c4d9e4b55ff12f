#include "transfer/member_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transfer/names.h"
#include "transfer/path_rules.h"

namespace si {
namespace {

using namespace std::string_literals;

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
}  // namespace
}  // namespace si
