// The run job with real Windows installers: their 32-bit exit codes decide what is done, what
// stays for the next run, and what asks for a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/run_job.h"
#include "platform/sha256.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "transfer/integrity.h"

namespace si {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class RunJobExit : public testing::Test {
  protected:
    fs::path add(const std::string& name, const fs::path& from) {
        fs::copy_file(fs::path(from).make_preferred(), dir.path() / name);
        return dir.path() / name;
    }
    void record(const std::string& name, const Pins& pins) {
        const std::string content = test::read_file(dir.path() / name);
        record_pins(platform::Folder(dir.path()), name,
                    {content.size(), platform::sha256_hex(content)}, pins);
    }
    Names run(const Names& names) {
        RunJobOptions options;
        options.verify = [](const platform::FileHold&) { return std::string(); };
        options.failure_pause = {};
        RunJob job(names, dir.path(), std::make_shared<FileClaims>(), options);
        test::RecordingProgress progress;
        run_job(job, progress);
        return progress.events();
    }

    test::TempDir dir;
};

TEST_F(RunJobExit, TheWholeCodeDecides) {
    // 3010 and 1641 only in full: 3010 + 65536 is an ordinary failure.
    const struct {
        const char* name;
        unsigned long long code;
    } installers[] = {{"a.exe", 3010}, {"b.exe", 3010 + 65536}, {"c.exe", 1641}, {"d.exe", 0}};
    Names names;
    for (const auto& installer : installers) {
        add(installer.name, SI_FAKE_INSTALLER);
        std::ofstream(dir.path() / (std::string(installer.name) + ".code")) << installer.code;
        names.push_back(installer.name);
    }
    const Names events = run(names);
    ASSERT_EQ(events.size(), 9u) << testing::PrintToString(events);
    EXPECT_EQ(events[5], "Installation finished: 1 of 4 failed");
    EXPECT_EQ(events[6], "[notice] Restart Windows to finish installing: a.exe, c.exe");
    EXPECT_EQ(events[7], "[failed] Error processing b.exe: the installer ended with exit code " +
                             std::to_string(3010 + 65536));
    EXPECT_TRUE(fs::exists(dir.path() / "b.exe"));
    EXPECT_FALSE(fs::exists(dir.path() / "a.exe"));
}

// A package whose launch condition fails under msiexec's /qn ends with 1603, which Windows
// describes; the package stays, with its record, for the next run.
TEST_F(RunJobExit, AFailedPackageIsToldWithTheSystemsTextAndStays) {
    add("conditional.msi", fs::path(SI_FIXTURE_DIR) / "conditional.msi");
    Pins pins;
    pins.args = "/qn";
    record("conditional.msi", pins);
    const Names events = run({"conditional.msi"});
    ASSERT_EQ(events.size(), 5u) << testing::PrintToString(events);
    const std::string reason =
        "Error processing conditional.msi: the installer ended with exit code 1603 (";
    EXPECT_EQ(events[1].substr(0, reason.size()), reason);
    EXPECT_EQ(events[1].back(), ')');
    EXPECT_TRUE(fs::exists(dir.path() / "conditional.msi"));
    EXPECT_TRUE(fs::exists(dir.path() / record_name("conditional.msi")));
}

}  // namespace
}  // namespace si
