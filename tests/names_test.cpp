#include "transfer/names.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace si {
namespace {

TEST(CompleteName, FirstMatchingRowDecides) {
    struct Case {
        const char* name;
        const char* url;
        const char* saved;
    };
    const Case cases[] = {
        // A name with one of the three endings stays as it is, whatever the URL says.
        {"tool.exe", "https://example.com/tool.msi", "tool.exe"},
        {"pack.msi", "https://example.com/setup.exe", "pack.msi"},
        {"bundle.zip", "https://example.com/x", "bundle.zip"},
        {".exe", "https://example.com/a.zip", ".exe"},
        {"a.zip.exe", "https://example.com/a.msi", "a.zip.exe"},
        // The endings are compared case-sensitively: these count as having none.
        {"X.EXE", "https://example.com/x.exe", "X.EXE.exe"},
        {"Pack.Msi", "https://example.com/pack.msi", "Pack.Msi.msi"},
        {"a.ZIP", "https://example.com/a.zip", "a.ZIP.zip"},
        // "exe" or "setup" anywhere, before "msi" and "zip".
        {"tool", "https://example.com/download?id=1&type=exe", "tool.exe"},
        {"tool", "https://example.com/Setup/tool.msi", "tool.exe"},
        {"tool", "https://example.com/tool-SETUP.zip", "tool.exe"},
        {"tool", "https://msi.example.com/setup", "tool.exe"},
        {"tool", "HTTPS://EXAMPLE.COM/TOOL.EXE", "tool.exe"},
        // Then "msi", before "zip".
        {"tool", "https://example.com/tool.msi", "tool.msi"},
        {"tool", "https://example.com/zip/tool.MSI", "tool.msi"},
        {"tool", "https://download.example/?f=msi", "tool.msi"},
        // Then "zip", also in the host name or the scheme-less rest.
        {"tool", "https://zip.example.com/download", "tool.zip"},
        {"tool", "https://example.com/tool.ZIP", "tool.zip"},
        {"tool", "https://example.com/get?format=gzip", "tool.zip"},
        // None of the words: ".exe".
        {"tool", "https://example.com/download/latest", "tool.exe"},
        {"tool", "", "tool.exe"},
        {"", "https://example.com/tool.msi", ".msi"},
        // The words must be whole within the URL text: "ex e" and "ms-i" are not them.
        {"tool", "https://example.com/ex%20e/ms-i/z-ip", "tool.exe"},
        {"tool", "https://example.com/m/s/i", "tool.exe"},
        // Non-ASCII names are kept byte for byte.
        {"Ünïcødé", "https://example.com/a.msi", "Ünïcødé.msi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complete_name(c.name, c.url), c.saved)
            << "name \"" << c.name << "\", URL \"" << c.url << "\"";
    }
}

TEST(CheckSavedName, AcceptsAndRejectsUnderBothRules) {
    enum Verdict { ok, rejected };
    struct Case {
        std::string name;
        Verdict posix;
        Verdict windows;
        const char* message;  // what a rejection says, under every rule set that rejects
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"setup.exe", ok, ok, ""},
        {"Ünïcødé Setup (x64) v1.2.msi", ok, ok, ""},
        {"日本語.zip", ok, ok, ""},
        {".hidden.exe", ok, ok, ""},
        {"...exe", ok, ok, ""},
        {"a b.exe", ok, ok, ""},
        // Not a file name at all.
        {"", rejected, rejected, "empty"},
        {".", rejected, rejected, "folder"},
        {"..", rejected, rejected, "folder"},
        {"a/b.exe", rejected, rejected, "'/'"},
        {"/etc/passwd", rejected, rejected, "'/'"},
        {"../setup.exe", rejected, rejected, "'/'"},
        {"x/", rejected, rejected, "'/'"},
        {"a\0b.exe"s, rejected, rejected, "NUL"},
        // A backslash separates paths on Windows only.
        {"a\\b.exe", ok, rejected, "'\\'"},
        {"..\\setup.exe", ok, rejected, "'\\'"},
        // Drive prefixes and characters Windows does not allow.
        {"C:setup.exe", ok, rejected, "drive"},
        {"c:\\x.exe", ok, rejected, "'\\'"},
        {"a:b.exe", ok, rejected, "drive"},
        {"setup:stream.exe", ok, rejected, "':'"},
        {"a<b.exe", ok, rejected, "'<'"},
        {"a>b.exe", ok, rejected, "'>'"},
        {"a|b.exe", ok, rejected, "'|'"},
        {"a\"b.exe", ok, rejected, "'\"'"},
        {"what?.exe", ok, rejected, "'?'"},
        {"*.exe", ok, rejected, "'*'"},
        {"tab\there.exe", ok, rejected, "0x09"},
        {"line\nbreak.exe", ok, rejected, "0x0A"},
        {"\x1f.exe", ok, rejected, "0x1F"},
        // Windows drops a trailing dot or space, so the file would get another name.
        {"setup.exe.", ok, rejected, "dot"},
        {"setup.exe ", ok, rejected, "space"},
        {"...", ok, rejected, "dot"},
        // Reserved device names, with or without an extension, in any case.
        {"CON", ok, rejected, "reserved device"},
        {"con.exe", ok, rejected, "reserved device"},
        {"nul.exe", ok, rejected, "reserved device"},
        {"Prn.msi", ok, rejected, "reserved device"},
        {"aux.tar.zip", ok, rejected, "reserved device"},
        {"Com1.msi", ok, rejected, "reserved device"},
        {"COM9.exe", ok, rejected, "reserved device"},
        {"lpt1.exe", ok, rejected, "reserved device"},
        {"LPT9.zip", ok, rejected, "reserved device"},
        {"CON .exe", ok, rejected, "reserved device"},
        {"com\xC2\xB9.exe", ok, rejected, "reserved device"},  // COM¹
        {"LPT\xC2\xB3.exe", ok, rejected, "reserved device"},  // LPT³
        {"CONIN$", ok, rejected, "reserved device"},           // the console's input and output
        {"conout$.exe", ok, rejected, "reserved device"},
        // Names that only resemble device names are ordinary.
        {"console.exe", ok, ok, ""},
        {"nul1.exe", ok, ok, ""},
        {"com10.exe", ok, ok, ""},
        {"lpt.exe", ok, ok, ""},
        {"com\xC2\xB4.exe", ok, ok, ""},  // "com´"
        {"xcon.exe", ok, ok, ""},
        {"setup-con.exe", ok, ok, ""},
        // A broken UTF-8 sequence has no UTF-16 form for Windows.
        {"bad\xC3.exe", ok, rejected, "UTF-8"},
        {"bad\xED\xA0\x80.exe", ok, rejected, "UTF-8"},  // an encoded surrogate
        {"bad\xC0\xAF.exe", ok, rejected, "UTF-8"},      // an overlong '/'
    };
    for (const Case& c : cases) {
        for (const PathRules rules : {PathRules::posix, PathRules::windows}) {
            const Verdict expected = rules == PathRules::posix ? c.posix : c.windows;
            const char* rules_name = rules == PathRules::posix ? "POSIX" : "Windows";
            SCOPED_TRACE(testing::Message()
                         << "name \"" << c.name << "\" under the " << rules_name << " rules");
            if (expected == ok) {
                EXPECT_NO_THROW(check_saved_name(c.name, rules));
                continue;
            }
            try {
                check_saved_name(c.name, rules);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST(CheckCatalogueName, RefusesNamesThatCompletionWouldDisguise) {
    for (const char* name : {"", ".", ".."}) {
        SCOPED_TRACE(testing::Message() << "name \"" << name << "\"");
        // Completed, each is an acceptable saved name: only the check before completion
        // catches it.
        EXPECT_NO_THROW(check_saved_name(complete_name(name, "https://x/")));
        EXPECT_THROW(check_catalogue_name(name), std::invalid_argument);
    }
    for (const char* name : {"...", ".x", "a", " "})
        EXPECT_NO_THROW(check_catalogue_name(name)) << name;
}

}  // namespace
}  // namespace si
