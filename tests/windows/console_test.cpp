// The program's arguments and its lines on standard output and error (platform/console.h),
// seen from outside: the suite starts a copy of itself, which prints what it was given.

#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace {

using si::platform::Stream;
using si::platform::win32::UniqueHandle;
using si::platform::win32::widen;
namespace fs = std::filesystem;

constexpr char child_flag[] = "--print-arguments";

// Started with `child_flag` first, the copy prints each argument after it on standard output
// and "done" on standard error, and ends before GoogleTest starts.
[[maybe_unused]] const bool child_ran = [] {
    const std::vector<std::string> given = si::platform::arguments(0, nullptr);
    if (given.empty() || given[0] != child_flag)
        return false;
    si::platform::attach_console();
    for (std::size_t i = 1; i < given.size(); ++i)
        si::platform::print_line(Stream::out, given[i]);
    si::platform::print_line(Stream::err, "done");
    ExitProcess(0);
}();

fs::path own_exe() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// Everything that arrives at `reader` until every writer is gone.
std::string read_all(HANDLE reader) {
    std::string received;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &n, nullptr) && n > 0)
        received.append(buffer, n);
    return received;
}

// The arguments come back as they were typed, beyond the ANSI code page and with the quoting
// rules applied; each line is UTF-8 with a CRLF, to a pipe or a file. A stream that leads
// nowhere takes nothing, and the other still gets its line.
TEST(Console, ArgumentsAndLinesReachPipesAndFilesAsUtf8) {
    struct Case {
        const char* what;
        std::wstring typed;  // after the program's name and the flag
        bool out_to_pipe;    // else standard output leads nowhere
        std::string out;
    };
    const Case cases[] = {
        {"beyond the code page, with quotes and an empty argument",
         L"\"\u00fc \u65e5\u672c\" plain \"say \\\"hi\\\"\" \"\"", true,
         "\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac\r\nplain\r\nsay \"hi\"\r\n\r\n"},
        {"no arguments", L"", true, ""},
        {"standard output nowhere", L"\u00fc", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        si::test::TempDir temp;
        const fs::path err_path = temp.path() / L"stderr.txt";
        auto attributes = inheritable();
        UniqueHandle err_file(CreateFileW(err_path.wstring().c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ, &attributes, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(err_file.get(), INVALID_HANDLE_VALUE);
        HANDLE read_end = nullptr, write_end = nullptr;
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, &attributes, 0));
        UniqueHandle reader(read_end), writer(write_end);
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = c.out_to_pipe ? writer.get() : nullptr;
        startup.hStdError = err_file.get();
        std::wstring line = si::test::quoted(own_exe()) + L" " + widen(child_flag) + L" " + c.typed;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(own_exe().wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
            << GetLastError();
        UniqueHandle process(info.hProcess), thread(info.hThread);
        writer.reset();  // the pipe ends once the child's copy is gone too
        err_file.reset();
        EXPECT_EQ(read_all(reader.get()), c.out);
        ASSERT_EQ(WaitForSingleObject(process.get(), 60 * 1000), WAIT_OBJECT_0);
        DWORD exit_code = 1;
        GetExitCodeProcess(process.get(), &exit_code);
        EXPECT_EQ(exit_code, 0u);
        EXPECT_EQ(si::test::read_file(err_path), "done\r\n");
    }
}

}  // namespace
