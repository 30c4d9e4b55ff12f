#include "platform/startup_report.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/startup_report_rules.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

using si::platform::win32::should_show_message_box;
using si::platform::win32::UniqueHandle;
using si::platform::win32::widen;
using si::test::quoted;
namespace fs = std::filesystem;

TEST(StartupReport, MessageBoxOnlyWhenNobodyReadsStandardError) {
    struct Case {
        bool has_console, redirected, box;
    };
    for (const Case& c : {Case{false, false, true}, Case{false, true, false},
                          Case{true, false, false}, Case{true, true, false}})
        EXPECT_EQ(should_show_message_box(c.has_console, c.redirected), c.box)
            << "console " << c.has_console << ", redirected " << c.redirected;
}

const std::string message =
    "Cannot read C:\\Daten\\installers.json: ung\xc3\xbcltig \xe6\x97\xa5\xe6\x9c\xac";

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// Standard error redirected: the text arrives there in UTF-8, and no message box stops the
// program (one would keep the probe from ever exiting).
TEST(StartupReport, WritesUtf8ToARedirectedFile) {
    si::test::TempDir temp;
    const auto path = temp.path() / L"stderr.txt";
    auto attributes = inheritable();
    {
        UniqueHandle file(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        const auto done = si::test::run_process(
            si::test::probe_exe(),
            quoted(si::test::probe_exe()) + L" report " + quoted(fs::path(widen(message))),
            file.get());
        EXPECT_EQ(done.exit_code, 1u);
    }
    EXPECT_EQ(si::test::read_file(path), "setup-installers: " + message + "\r\n");
}

TEST(StartupReport, WritesUtf8ToAPipe) {
    auto attributes = inheritable();
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &attributes, 0));
    UniqueHandle reader(read_end), writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const auto done = si::test::run_process(
        si::test::probe_exe(),
        quoted(si::test::probe_exe()) + L" report " + quoted(fs::path(widen(message))),
        writer.get());
    EXPECT_EQ(done.exit_code, 1u);
    writer.reset();  // our copy: the pipe ends once the probe's is gone too
    std::string received;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        received.append(buffer, n);
    EXPECT_EQ(received, "setup-installers: " + message + "\r\n");
}

}  // namespace
