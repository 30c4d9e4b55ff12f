// The run job and archives: each is unpacked into the folder, from the file that was opened,
// and nothing it holds can pass for a download or its record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jobs/run_job.h"
#include "run_job_fixture.h"
#include "temp_dir.h"
#include "transfer/integrity.h"
#include "zip_builder.h"

namespace si {
namespace {

using namespace run_job_test;

TEST_F(RunJobTest, AnArchiveGoesWithAnyRecordBesideIt) {
    test::ZipBuilder().add("inside.txt", "x").write(folder() / "kit.zip");
    add_file(".kit.zip.pins", R"({"publisher": "Example Corp."})");
    run();
    EXPECT_FALSE(fs::exists(folder() / "kit.zip"));
    EXPECT_FALSE(fs::exists(folder() / ".kit.zip.pins"));
    EXPECT_TRUE(fs::exists(folder() / "inside.txt"));
}

// An archive unpacked before a pinned download cannot plant the download's record, nor have
// its own member of the download's name run in the download's place, whatever signs it.
TEST_F(RunJobTest, AnArchiveCannotPlantOrTakeOverARecord) {
    const fs::path good = fs::path(SI_SIGNING_FIXTURES) / "signed.exe";
    const fs::path evil = fs::path(SI_SIGNING_FIXTURES) / "spoof.exe";
    if (!fs::exists(good) || !fs::exists(evil))
        GTEST_SKIP() << "no signed fixtures (mingw-w64 missing)";
    const auto content = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    add_file("v001.exe", content(good));
    Pins pins;
    pins.publisher = "Test Code Signing";
    record("v001.exe", pins);
    test::ZipBuilder()
        .add("v001.exe", content(evil))
        .add(".v001.exe.pins", R"({"publisher": "Evil Inc"})")
        .write(folder() / "kit.zip");

    RunJobOptions options = test_ca_options();
    bool started = false;
    options.start = noted_start(started);
    RunJob job({"kit.zip", "v001.exe"}, folder(), claims_, std::move(options));
    RecordingProgress progress;
    run_job(job, progress);
    const Names events = progress.events();
    EXPECT_FALSE(started);
    ASSERT_EQ(events.size(), 8u) << testing::PrintToString(events);
    EXPECT_EQ(events[1],
              "Error processing kit.zip: .v001.exe.pins: the name \".v001.exe.pins\" "
              "is kept for the program's own files");
    EXPECT_TRUE(events[3].starts_with("Error processing v001.exe: cannot use the publisher record"))
        << events[3];
    EXPECT_FALSE(fs::exists(folder() / ".v001.exe.pins"));
    EXPECT_TRUE(fs::exists(folder() / "kit.zip"));
}

TEST_F(RunJobTest, AnArchiveIsUnpackedAndDeletedAndItsInstallersWaitForTheNextRun) {
    test::ZipBuilder()
        .add("inner.exe", "inner installer")
        .add("docs/readme.txt", "hello", test::ZipMethod::stored)
        .write(folder() / "bundle.zip");
    Names started;
    RunJobOptions options = passing_options();
    options.start = [&](const platform::FileHold& file,
                        const platform::StartOptions&) -> platform::ExitCode {
        started.push_back(file.path().filename().string());
        return 0;
    };

    const Names events = run(options);
    EXPECT_EQ(events, (Names{"Processing bundle.zip... (1/1) bar=1", "All installations complete!",
                             "[Close]"}));
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fs::exists(folder() / "bundle.zip"));
    EXPECT_EQ(test::read_file(folder() / "inner.exe"), "inner installer");
    EXPECT_EQ(test::read_file(folder() / "docs" / "readme.txt"), "hello");

    run(options);
    EXPECT_EQ(started, (Names{"inner.exe"}));
    EXPECT_FALSE(fs::exists(folder() / "inner.exe"));
}

TEST_F(RunJobTest, ADamagedArchiveStaysWithWhatWasUnpackedBeforeTheDamage) {
    auto bad = test::ZipBuilder::member("second.txt", "payload");
    bad.crc ^= 1;
    test::ZipBuilder().add("first.txt", "ok").add_raw(bad).write(folder() / "damaged.zip");
    const Names events = run();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[1].starts_with("Error processing damaged.zip: ")) << events[1];
    EXPECT_NE(events[1].find("CRC"), std::string::npos) << events[1];
    EXPECT_TRUE(fs::exists(folder() / "damaged.zip"));
    EXPECT_EQ(test::read_file(folder() / "first.txt"), "ok");
}

// A download that renames a newer archive over the name while the older one is unpacked:
// the older one is unpacked from the file that was opened, and the newer one stays for the
// next run, unread.
TEST_F(RunJobTest, ANewerArchiveRenamedOverTheNameWhileUnpackingIsKept) {
    std::string big;
    std::mt19937 random(7);
    while (big.size() < 24 * 1024 * 1024)
        big += "line " + std::to_string(random() % 100003) + " of the older archive\n";
    const std::string older =
        test::ZipBuilder().add("first.txt", "1").add("big.bin", big).add("last.txt", "2").bytes();
    const std::string newer = test::ZipBuilder().add("newer.txt", "n").bytes();
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(folder());
        fs::create_directories(folder());
        std::ofstream(folder() / "a.zip", std::ios::binary) << older;
        std::ofstream(folder() / "a.zip.part", std::ios::binary) << newer;
        std::atomic<bool> in_time{false};
        std::thread download([&] {
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            while (!fs::exists(folder() / "first.txt") &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(50us);
            }
            fs::rename(folder() / "a.zip.part", folder() / "a.zip");
            in_time = !fs::exists(folder() / "last.txt");
        });
        const Names events = run();
        download.join();
        if (!in_time)
            continue;  // the job was done before the rename; try again
        EXPECT_EQ(events, (Names{"Processing a.zip... (1/1) bar=1", "All installations complete!",
                                 "[Close]"}));
        EXPECT_EQ(test::read_file(folder() / "a.zip"), newer);
        EXPECT_EQ(test::read_file(folder() / "big.bin"), big);
        EXPECT_EQ(test::read_file(folder() / "last.txt"), "2");
        EXPECT_FALSE(fs::exists(folder() / "newer.txt"));
        return;
    }
    GTEST_SKIP() << "the rename never came while the archive was being unpacked";
}

TEST_F(RunJobTest, AnArchiveHoldingAMemberOfItsOwnNameFailsAndStaysAsItWas) {
    const std::string bytes = test::ZipBuilder()
                                  .add("readme.txt", "r")
                                  .add("./pack.zip", "not the archive", test::ZipMethod::stored)
                                  .bytes();
    std::ofstream(folder() / "pack.zip", std::ios::binary) << bytes;
    const std::string failure =
        "Error processing pack.zip: pack.zip: this is the archive being unpacked";
    EXPECT_EQ(run(),
              (Names{"Processing pack.zip... (1/1) bar=1", failure,
                     "Installation finished: 1 of 1 failed", "[failed] " + failure, "[Close]"}));
    EXPECT_EQ(test::read_file(folder() / "pack.zip"), bytes);
}

}  // namespace
}  // namespace si
