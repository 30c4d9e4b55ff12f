// The POSIX process start: the held file runs with the arguments it is given, is waited for
// (with its descendants when asked), and reports its exit status.

#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using si::platform::FileHold;
using si::platform::ProcessError;
using si::platform::start_and_wait;
using si::platform::StartOptions;
using Args = std::vector<std::string>;

const fs::path kFakeInstaller = SI_FAKE_INSTALLER;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// The fake installer copied into `dir` as `name`, with the mode `mode`.
fs::path install_fake(const fs::path& dir, const std::string& name, fs::perms mode) {
    const auto path = dir / name;
    fs::copy_file(kFakeInstaller, path);
    fs::permissions(path, mode);
    return path;
}
fs::path install_fake(const fs::path& dir, const std::string& name) {
    return install_fake(dir, name, fs::perms::owner_all);
}

// The arguments the fake installer at `tool` got, as it wrote them down.
Args arguments_of(const fs::path& tool) {
    std::ifstream in(tool.string() + ".args");
    Args args;
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    return args;
}

// Changes the current directory for the lifetime of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path old_;
};

TEST(Process, RunsTheHeldFileWithoutArgumentsInTheCurrentDirectoryAndWaits) {
    si::test::TempDir installers;
    si::test::TempDir cwd;
    const auto tool = install_fake(installers.path(), "tool.exe");
    write_text(tool.string() + ".sleep", "300");
    write_text(tool.string() + ".code", "5");

    // A descriptor opened without close-on-exec elsewhere in the process must not reach the
    // installer; the only one it has beyond 0-2 is 3, its own program file.
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);

    ScopedCwd in_cwd(cwd.path());
    FileHold hold(tool);
    const auto code = start_and_wait(hold);
    ::close(leak);

    EXPECT_EQ(code, 5u);
    // The line is written after the sleep: it is there only if the wait covered the sleep.
    EXPECT_EQ(si::test::read_file(tool.string() + ".ran"),
              "argc=1\targv0=" + tool.string() + "\tcwd=" + cwd.path().string() + "\tfds=3\n");
    EXPECT_EQ(arguments_of(tool), Args{});
}

// The argument string reaches the installer split as Windows splits a command line, so that
// a catalogue's arguments mean the same on both systems.
TEST(Process, ArgumentsAreSplitAsWindowsSplitsThem) {
    const struct {
        const char* arguments;
        Args split;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"/qn /norestart", {"/qn", "/norestart"}},
        {"/VERYSILENT  /SUPPRESSMSGBOXES\t/NORESTART",
         {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}},
        // NSIS reads its raw command line; split, the unquoted path falls apart at the space.
        {R"(/S /D=C:\Program Files\X)", {"/S", R"(/D=C:\Program)", R"(Files\X)"}},
        {R"(/DIR="C:\Program Files\X" /LOG)", {R"(/DIR=C:\Program Files\X)", "/LOG"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"("")", {""}},
        {R"(a\"b)", {R"(a"b)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
        {R"(a\\\\"b c")", {R"(a\\b c)"}},
        {R"(C:\a\b\)", {R"(C:\a\b\)"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
        {R"("open ended)", {"open ended"}},
    };
    si::test::TempDir dir;
    const auto tool = install_fake(dir.path(), "tool.exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(si::platform::split_arguments(c.arguments), c.split);
        FileHold hold(tool);
        ASSERT_EQ(start_and_wait(hold, {.arguments = c.arguments}), 0u);
        EXPECT_EQ(arguments_of(tool), c.split);
    }
}

// A POSIX exit status keeps the low 8 bits of the code a program exits with, so the codes of
// Windows installers arrive as their low byte, as they do from a program run through Wine.
TEST(Process, ReturnsTheExitStatusOrSignal) {
    si::test::TempDir dir;
    const auto tool = install_fake(dir.path(), "tool.exe");
    for (const std::uint32_t code : {0u, 1u, 255u, 1602u, 1603u, 1618u, 1641u, 3010u}) {
        SCOPED_TRACE(code);
        FileHold hold(tool);
        const auto reported = start_and_wait(hold, {.arguments = "--exit " + std::to_string(code)});
        EXPECT_EQ(reported, code & 0xFF);
        EXPECT_TRUE(si::platform::is_exit_code(reported, code));
        EXPECT_FALSE(si::platform::is_exit_code(reported, code + 1));
    }
    // A script also shows that its interpreter can read it through the held descriptor.
    const auto script = dir.path() / "script.exe";
    write_text(script, "#!/bin/sh\nkill -TERM $$\n");
    fs::permissions(script, fs::perms::owner_all);
    FileHold hold(script);
    EXPECT_EQ(start_and_wait(hold), 128u + 15);
}

// A download is saved without the execute bit; starting it gives the bit to those who may
// read the file, and only then.
TEST(Process, TheStartedFileIsMadeExecutable) {
    using fs::perms;
    const struct {
        perms saved;
        perms started;
    } cases[] = {
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
             perms::others_exec},
        {perms::owner_read | perms::owner_write, perms::owner_all},
        {perms::owner_all, perms::owner_all},
    };
    si::test::TempDir dir;
    for (const auto& c : cases) {
        const auto tool = install_fake(dir.path(), "tool.exe", c.saved);
        FileHold hold(tool);
        EXPECT_EQ(start_and_wait(hold), 0u);
        EXPECT_EQ(fs::status(tool).permissions(), c.started);
        EXPECT_TRUE(fs::exists(tool.string() + ".ran"));
        fs::remove(tool);
        fs::remove(tool.string() + ".ran");
    }
}

// With `wait_for_tree` the wait lasts until what the installer started has ended too;
// without, it ends with the installer.
TEST(Process, WaitsForTheInstallersDescendantsOnlyWhenAsked) {
    si::test::TempDir dir;
    const auto tool = install_fake(dir.path(), "tool.exe");
    const fs::path grandchild_ended = tool.string() + ".grandchild";
    for (const bool tree : {true, false}) {
        SCOPED_TRACE(tree ? "the tree" : "the installer");
        FileHold hold(tool);
        EXPECT_EQ(start_and_wait(hold, {.arguments = "--grandchild 600", .wait_for_tree = tree}),
                  0u);
        EXPECT_EQ(fs::exists(grandchild_ended), tree);
        // Nothing is left running into the next case, or past the folder's removal.
        for (int i = 0; i < 500 && !fs::exists(grandchild_ended); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(grandchild_ended));
        fs::remove(grandchild_ended);
    }
    // A tree that is only the installer ends with it.
    FileHold hold(tool);
    EXPECT_EQ(start_and_wait(hold, {.arguments = "--exit 3", .wait_for_tree = true}), 3u);
}

TEST(Process, FileThatCannotBeStartedFailsWithTheSystemsReason) {
    si::test::TempDir dir;
    write_text(dir.path() / "garbage.exe", std::string("MZ\x90\x00garbage bytes", 17));
    write_text(dir.path() / "empty.msi", "");
    write_text(dir.path() / "text.exe", "#!/no/such/interpreter\n");
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        // No fallback to a shell for a file the kernel cannot execute.
        {"garbage.exe", "Exec format error"},
        {"empty.msi", "Exec format error"},
        {"text.exe", "No such file or directory"},
    };
    for (const auto& c : cases) {
        FileHold hold(dir.path() / c.name);
        try {
            const auto code = start_and_wait(hold);
            ADD_FAILURE() << c.name << " ran, exit code " << code;
        } catch (const ProcessError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("cannot start ") + c.name + ": " + c.reason);
        }
    }
}

TEST(Process, RunsTheHeldFileAfterAnotherIsRenamedOverItsPath) {
    si::test::TempDir dir;
    const auto tool = install_fake(dir.path(), "tool.exe");
    write_text(tool.string() + ".code", "3");
    const auto other = dir.path() / "other.exe";
    write_text(other, "#!/bin/sh\nexit 42\n");
    fs::permissions(other, fs::perms::owner_all);

    FileHold hold(tool);
    fs::rename(other, tool);
    EXPECT_EQ(start_and_wait(hold), 3u);
    EXPECT_TRUE(fs::exists(tool.string() + ".ran"));
}

}  // namespace
