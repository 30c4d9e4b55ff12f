#include "jobs/run_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include "child_process.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/system.h"
#include "recording_progress.h"
#include "run_job_fixture.h"
#include "temp_dir.h"
#include "transfer/integrity.h"
#include "zip_builder.h"

namespace si {
namespace {

using namespace run_job_test;

TEST_F(RunJobTest, ListsTopLevelInstallersAndArchivesWithCaseSensitiveEndings) {
    for (auto name :
         {"a.exe", "b.EXE", "c.msi", "d.zip", "e.Zip", "f.txt", "g.exe.part", "exe", ".msi"}) {
        add_file(name);
    }
    fs::create_directories(folder() / "nested");
    add_file("nested/h.exe");
    fs::create_directories(folder() / "folder.zip");

    Names listed = list_installer_files(folder());
    Names in_folder_order;
    for (const auto& entry : fs::directory_iterator(folder())) {
        const std::string name = entry.path().filename().string();
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
            in_folder_order.push_back(name);
        }
    }
    EXPECT_EQ(listed, in_folder_order);  // the file system's order, unsorted
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Names{".msi", "a.exe", "c.msi", "d.zip", "folder.zip"}));
}

TEST_F(RunJobTest, StartsAnInstallerWaitsForItAndDeletesIt) {
    const fs::path installer = add_installer("tool.exe");
    std::ofstream(folder() / "tool.exe.sleep") << 300;
    RunJobOptions options = passing_options();
    bool ran_before_return = false;
    options.start = [&](const platform::FileHold& file, const platform::StartOptions& how) {
        const platform::ExitCode code = platform::start_and_wait(file, how);
        ran_before_return = fs::exists(folder() / "tool.exe.ran");
        return code;
    };

    EXPECT_EQ(run(std::move(options)), (Names{"Processing tool.exe... (1/1) bar=1",
                                              "All installations complete!", "[Close]"}));
    EXPECT_TRUE(ran_before_return) << "the job went on before the installer had exited";
    EXPECT_FALSE(fs::exists(installer));
    const std::string ran = test::read_file(folder() / "tool.exe.ran");
    EXPECT_NE(ran.find("argc=1\targv0=" + installer.string() + "\t"), std::string::npos) << ran;
    EXPECT_NE(ran.find("\tcwd=" + fs::current_path().string() + "\t"), std::string::npos) << ran;
}

// The installer's exit code says whether it is done: a failed installer stays with its
// record for the next run; one that asks for a restart is done, and named at the end. The
// installers are real processes, so the codes arrive as this system reports them.
TEST_F(RunJobTest, TheInstallersExitCodeSaysWhetherItIsDone) {
    const struct {
        const char* name;
        std::uint32_t code;
        std::vector<std::uint32_t> success_codes;  // recorded when not empty
        const char* failure;                       // nullptr: done
        bool restart;
    } cases[] = {
        {"tool.exe", 0, {}, nullptr, false},
        {"tool.exe", 3010, {}, nullptr, true},
        {"tool.msi", 1641, {}, nullptr, true},
        {"tool.msi", 1602, {}, "the installation was cancelled", false},
        {"tool.msi",
         1618,
         {},
         "another installation is in progress; run it again when that one has finished",
         false},
        // Only packages end with msiexec's codes.
        {"tool.exe", 1602, {}, "the installer ended with exit code ", false},
        {"tool.msi", 1603, {}, "the installer ended with exit code ", false},
        {"tool.exe", 1, {}, "the installer ended with exit code 1", false},
        {"tool.exe", 1, {2, 1}, nullptr, false},
        {"tool.msi", 1602, {1602}, nullptr, false},
        {"tool.exe", 3, {2}, "the installer ended with exit code 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
        const fs::path installer = add_installer(c.name);
        std::ofstream(folder() / (std::string(c.name) + ".code")) << c.code;
        if (!c.success_codes.empty()) {
            Pins pins;
            pins.success_codes = c.success_codes;
            record(c.name, pins);
        }

        RecordingProgress progress;
        RunJob job({c.name}, folder(), claims_, passing_options());
        const JobResult result = run_job(job, progress);
        const Names events = progress.events();
        // The log gets the code as the system reported it, done or not.
        const std::uint32_t reported = platform::windows ? c.code : c.code & 0xff;
        EXPECT_EQ(progress.records(),
                  Names{std::string(c.name) + " ended with exit code " + std::to_string(reported)});
        EXPECT_EQ(result.failed, c.failure == nullptr ? 0u : 1u);
        EXPECT_EQ(job.restart_needed(), c.restart);
        if (c.failure == nullptr) {
            Names expected{"Processing " + std::string(c.name) + "... (1/1) bar=1",
                           "All installations complete!"};
            if (c.restart)
                expected.push_back("[notice] Restart Windows to finish installing: " +
                                   std::string(c.name));
            expected.push_back("[Close]");
            EXPECT_EQ(events, expected);
            EXPECT_FALSE(fs::exists(installer));
            EXPECT_FALSE(fs::exists(folder() / record_name(c.name)));
        } else {
            ASSERT_EQ(events.size(), 5u) << testing::PrintToString(events);
            const std::string error = "Error processing " + std::string(c.name) + ": " + c.failure;
            EXPECT_EQ(events[1].substr(0, error.size()), error);
            EXPECT_EQ(events[2], "Installation finished: 1 of 1 failed");
            EXPECT_EQ(events[3], "[failed] " + events[1]);
            EXPECT_TRUE(fs::exists(installer));
            EXPECT_EQ(fs::exists(folder() / record_name(c.name)), !c.success_codes.empty());
            // It runs again on the next run.
            fs::remove(folder() / (std::string(c.name) + ".code"));
            EXPECT_EQ(run()[1], "All installations complete!");
        }
        for (const auto& left : fs::directory_iterator(folder()))
            fs::remove(left.path());
    }
}

// The end of the job names every installer that asked for a restart, in the order they ran,
// before the failures; the machine is never restarted.
TEST_F(RunJobTest, InstallersThatAskForARestartAreNamedAtTheEnd) {
    for (const auto& [name, code] : {std::pair{"a.exe", 3010}, std::pair{"b.msi", 0},
                                     std::pair{"c.msi", 1641}, std::pair{"d.exe", 9}}) {
        add_installer(name);
        std::ofstream(folder() / (std::string(name) + ".code")) << code;
    }
    RecordingProgress progress;
    RunJob job({"a.exe", "b.msi", "c.msi", "d.exe"}, folder(), claims_, passing_options());
    run_job(job, progress);
    const Names events = progress.events();
    ASSERT_EQ(events.size(), 9u) << testing::PrintToString(events);
    EXPECT_EQ(events[5], "Installation finished: 1 of 4 failed");
    EXPECT_EQ(events[6], "[notice] Restart Windows to finish installing: a.exe, c.msi");
    EXPECT_EQ(events[7], "[failed] Error processing d.exe: the installer ended with exit code 9");
}

// What the download recorded of how the installer runs reaches it: its arguments, and the
// wait for what it starts.
TEST_F(RunJobTest, TheRecordSaysHowTheInstallerRuns) {
    const fs::path installer = add_installer("tool.exe");
    // Saved as a download is, without the execute bit.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    Pins pins;
    pins.args = R"(/S --grandchild 300 /D=C:\Program Files\Tool)";
    pins.wait_for_tree = true;
    record("tool.exe", pins);

    RunJobOptions options = passing_options();
    std::vector<std::string> args;
    bool grandchild_ended = false;
    options.start = [&](const platform::FileHold& file, const platform::StartOptions& how) {
        const platform::ExitCode code = platform::start_and_wait(file, how);
        std::ifstream in(installer.string() + ".args");
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        grandchild_ended = fs::exists(installer.string() + ".grandchild");
        return code;
    };
    EXPECT_EQ(run(std::move(options))[1], "All installations complete!");
    EXPECT_EQ(args, (Names{"/S", "--grandchild", "300", R"(/D=C:\Program)", R"(Files\Tool)"}));
    EXPECT_TRUE(grandchild_ended) << "the job did not wait for what the installer started";
    EXPECT_FALSE(fs::exists(installer));
}

TEST_F(RunJobTest, AnInstallerWithoutAValidSignatureIsNotStartedAndStays) {
    const fs::path unsigned_exe = fs::path(SI_SIGNING_FIXTURES) / "unsigned.exe";
    if (!fs::exists(unsigned_exe))
        GTEST_SKIP() << "no unsigned fixture (mingw-w64 missing)";
    const fs::path installer = folder() / "unsigned.exe";
    fs::copy_file(unsigned_exe, installer);
    RunJobOptions options = test_ca_options();
    bool started = false;
    options.start = noted_start(started);
    const Names events = run(std::move(options));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1], "Error processing unsigned.exe: No signature found");
    EXPECT_EQ(events[2], "Installation finished: 1 of 1 failed");
    EXPECT_EQ(events[3], "[failed] " + events[1]);
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_FALSE(started);
}

TEST_F(RunJobTest, ASignedInstallerPassesTheRealCheck) {
    const fs::path signed_exe = fs::path(SI_SIGNING_FIXTURES) / "signed.exe";
    if (!fs::exists(signed_exe))
        GTEST_SKIP() << "no signed fixture (mingw-w64 missing)";
    fs::copy_file(signed_exe, folder() / "signed.exe");
    RunJobOptions options = test_ca_options();
    fs::path started;
    options.start = [&](const platform::FileHold& file,
                        const platform::StartOptions&) -> platform::ExitCode {
        started = file.path();
        return 0;
    };
    run(std::move(options));
    EXPECT_EQ(started, folder() / "signed.exe");
    EXPECT_FALSE(fs::exists(folder() / "signed.exe"));
}

// A file whose download recorded a publisher runs only when the real check names that
// signer (the test CA's leaf, "Test Code Signing"); a refusal is shown like a bad signature,
// pauses, and leaves the file and its record for a later run.
TEST_F(RunJobTest, ARecordedPublisherMustBeTheSigner) {
    struct Case {
        const char* what;
        const char* fixture;
        std::optional<std::string> record;  // the record's text; nullopt: none
        std::string failure;                // empty: runs
    };
    const Case cases[] = {
        {"no record: any trusted signer", "signed.exe", std::nullopt, ""},
        {"the signer", "signed.exe", R"({"publisher": "Test Code Signing"})", ""},
        {"the signer, of a package", "signed.msi", R"({"publisher": "Test Code Signing"})", ""},
        {"another publisher", "signed.exe", R"({"publisher": "Example Corp."})",
         "the installer is signed by \"Test Code Signing\", not by the expected publisher "
         "\"Example Corp.\""},
        {"another publisher, of a package", "signed.msi", R"({"publisher": "Test Code"})",
         "the installer is signed by \"Test Code Signing\", not by the expected publisher "
         "\"Test Code\""},
        {"a publisher named only inside the O", "spoof.exe", R"({"publisher": "Good Corp"})",
         "the installer is signed by \"Evil Inc\", not by the expected publisher \"Good Corp\""},
        {"a name that differs in case only", "signed.exe", R"({"publisher": "test code signing"})",
         "the installer is signed by \"Test Code Signing\", not by the expected publisher "
         "\"test code signing\""},
        {"a damaged record", "signed.exe", R"({"publisher": 5})",
         "cannot read the publisher record .signed.exe.pins: it is damaged"},
        {"an empty record", "signed.exe", "", "cannot read the publisher record"},
        {"the right publisher, an unsigned file", "unsigned.exe",
         R"({"publisher": "Test Code Signing"})", "No signature found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fixture = fs::path(SI_SIGNING_FIXTURES) / c.fixture;
        if (!fs::exists(fixture))
            continue;  // no mingw-w64 or wixl to make it
        const fs::path installer = folder() / c.fixture;
        fs::copy_file(fixture, installer);
        if (c.record)
            add_file("." + std::string(c.fixture) + ".pins", *c.record);
        RunJobOptions options = test_ca_options();
        bool started = false;
        options.start = noted_start(started);
        const Names events = run(std::move(options));
        if (c.failure.empty()) {
            EXPECT_EQ(events.size(), 3u);
            EXPECT_TRUE(started);
            EXPECT_TRUE(fs::is_empty(folder())) << "the file or its record stayed";
        } else {
            ASSERT_EQ(events.size(), 5u);
            EXPECT_TRUE(events[1].starts_with("Error processing " + std::string(c.fixture) + ": " +
                                              c.failure))
                << events[1];
            EXPECT_EQ(events[2], "Installation finished: 1 of 1 failed");
            EXPECT_FALSE(started);
            EXPECT_TRUE(fs::exists(installer));
            EXPECT_EQ(fs::exists(folder() / ("." + std::string(c.fixture) + ".pins")),
                      c.record.has_value());
        }
        fs::remove_all(folder());
        fs::create_directories(folder());
    }
}

TEST_F(RunJobTest, EveryFailureIsShownAndTheJobGoesOn) {
    fs::create_directories(folder() / "folder.zip");
    add_file("broken.zip", "not an archive");
    add_file("text.exe", "#!/no/such/interpreter\n");  // cannot be started
    const Names events = run();
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events.back(), "[Close]");
    EXPECT_EQ(events[6], "Installation finished: 3 of 3 failed");
    int errors = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (events[i].starts_with("Error processing ")) {
            EXPECT_EQ(events[7 + errors], "[failed] " + events[i]);
            ++errors;
        }
    }
    EXPECT_EQ(errors, 3);
    EXPECT_TRUE(fs::is_directory(folder() / "folder.zip"));
    EXPECT_TRUE(fs::exists(folder() / "broken.zip"));
    EXPECT_TRUE(fs::exists(folder() / "text.exe"));
}

// Root may delete anything whatever the permission bits, so the job runs in a child process
// that has given up root for the unprivileged "nobody" user, over a folder of mode 0555.
// Returns the events the child recorded, or a reason why this cannot be done here.
std::variant<Names, std::string> run_as_nobody(const std::function<Names()>& job) {
    const auto out = test::run_in_child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("SKIP cannot give up root");
        std::string events;
        for (const std::string& event : job())
            events += event + '\n';
        return events;
    });
    if (!out)
        return std::string("the child failed");
    if (out->starts_with("SKIP "))
        return out->substr(5);
    Names events;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
        events.push_back(line);
    return events;
}

TEST_F(RunJobTest, AFileThatCannotBeDeletedIsReportedAndStays) {
    add_file("stubborn.exe");
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
    RunJobOptions options = passing_options();
    options.start = [](const platform::FileHold&,
                       const platform::StartOptions&) -> platform::ExitCode {
        return 0;
    };  // the installer ran and exited
    const auto outcome = run_as_nobody([&] { return run(options); });
    if (const auto* skipped = std::get_if<std::string>(&outcome))
        GTEST_SKIP() << *skipped;
    const Names& events = std::get<Names>(outcome);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1],
              "Error processing stubborn.exe: cannot delete the file: Permission denied");
    EXPECT_EQ(events[2], "Installation finished: 1 of 1 failed");
    EXPECT_TRUE(fs::exists(folder() / "stubborn.exe"));
}

TEST_F(RunJobTest, AFileDownloadedOverTheInstallerWhileItRunsIsKept) {
    add_file("tool.exe", "old");
    RunJobOptions options = passing_options();
    options.start = [&](const platform::FileHold&,
                        const platform::StartOptions&) -> platform::ExitCode {
        // A download completes meanwhile: its file is renamed onto the name.
        std::ofstream(folder() / "tool.exe.part", std::ios::binary) << "new";
        fs::rename(folder() / "tool.exe.part", folder() / "tool.exe");
        return 0;
    };
    const Names events = run(std::move(options));
    EXPECT_EQ(events[1], "All installations complete!");
    EXPECT_EQ(test::read_file(folder() / "tool.exe"), "new");
}

TEST_F(RunJobTest, ClosingTheWindowLetsTheInstallerFinishAndStopsTheJob) {
    add_file("first.exe");
    add_file("second.exe");
    RecordingProgress progress;
    Names started;
    RunJobOptions options = passing_options();
    options.start = [&](const platform::FileHold& file,
                        const platform::StartOptions&) -> platform::ExitCode {
        progress.cancelled_ = true;  // the user closes the window while it runs
        std::this_thread::sleep_for(50ms);
        started.push_back(file.path().filename().string());
        return 0;
    };
    const Names listed = list_installer_files(folder());
    RunJob job(listed, folder(), claims_, options);
    run_job(job, progress);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(fs::exists(folder() / started.front()));  // it finished, so it is deleted
    EXPECT_TRUE(fs::exists(folder() / (listed[0] == started[0] ? listed[1] : listed[0])));
    EXPECT_EQ(progress.events().size(), 1u);  // nothing shown after the close
}

TEST_F(RunJobTest, TwoRunJobsNeverProcessTheSameFileAtOnce) {
    add_file("shared.exe");
    std::atomic<bool> first_running{false};
    std::atomic<bool> release{false};
    std::atomic<int> starts{0};
    RunJobOptions options = passing_options();
    options.start = [&](const platform::FileHold&,
                        const platform::StartOptions&) -> platform::ExitCode {
        ++starts;
        first_running = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        return 0;
    };
    const Names listed = list_installer_files(folder());
    RecordingProgress first_progress;
    std::thread first([&] {
        RunJob job(listed, folder(), claims_, options);
        run_job(job, first_progress);
    });
    while (!first_running)
        std::this_thread::sleep_for(1ms);

    RecordingProgress second_progress;
    RunJob second(listed, folder(), claims_, options);
    run_job(second, second_progress);
    release = true;
    first.join();

    EXPECT_EQ(starts, 1);
    EXPECT_EQ(second_progress.events()[1],
              "Error processing shared.exe: another run is already processing this file");
    EXPECT_EQ(first_progress.events()[1], "All installations complete!");
    EXPECT_FALSE(fs::exists(folder() / "shared.exe"));
}

}  // namespace
}  // namespace si
