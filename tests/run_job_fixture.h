#pragma once

// A folder of installers for the run job, and running the job over it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/run_job.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "recording_progress.h"
#include "temp_dir.h"
#include "transfer/integrity.h"

namespace si {

namespace run_job_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingProgress;
using Names = std::vector<std::string>;

class RunJobTest : public testing::Test {
  protected:
    fs::path folder() const { return dir_.path() / "installers"; }
    void SetUp() override { fs::create_directories(folder()); }

    // A copy of the helper program that stands in for an installer.
    fs::path add_installer(const std::string& name) const {
        const fs::path file = folder() / name;
        fs::copy_file(SI_FAKE_INSTALLER, file);
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    void add_file(const std::string& name, const std::string& content = "x") const {
        std::ofstream(folder() / name, std::ios::binary) << content;
    }
    // Records `pins` for the file `name` as it is now, as its download would.
    void record(const std::string& name, const Pins& pins) const {
        const std::string content = test::read_file(folder() / name);
        record_pins(platform::Folder(folder()), name,
                    {content.size(), platform::sha256_hex(content)}, pins);
    }

    // Options with the signature check passing and no pause, unless a test says otherwise.
    static RunJobOptions passing_options() {
        RunJobOptions options;
        options.verify = [](const platform::FileHold&) { return std::string(); };
        options.failure_pause = 0ms;
        return options;
    }

    // The same with the real signature check, trusting the test CA.
    static RunJobOptions test_ca_options() {
        RunJobOptions options = passing_options();
        options.verify = [](const platform::FileHold& file) {
            return platform::verify_signature(file, {.ca_bundle = SI_SIGNING_FIXTURES "/ca.pem"});
        };
        return options;
    }

    // A start that only notes that it was asked for, as an installer that exits at once.
    static auto noted_start(bool& started) {
        return [&started](const platform::FileHold&, const platform::StartOptions&) {
            started = true;
            return platform::ExitCode{0};
        };
    }

    Names run(RunJobOptions options, RecordingProgress& progress) {
        RunJob job(list_installer_files(folder()), folder(), claims_, std::move(options));
        run_job(job, progress);
        return progress.events();
    }
    Names run(RunJobOptions options = passing_options()) {
        RecordingProgress progress;
        return run(std::move(options), progress);
    }

    test::TempDir dir_;
    std::shared_ptr<FileClaims> claims_ = std::make_shared<FileClaims>();
};

}  // namespace run_job_test

using run_job_test::RunJobTest;

}  // namespace si
