// The command line: what it accepts, and its jobs run as the program runs them, with every
// line they print and the exit status a deployment tool reads.

#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "test_servers.h"
#include "transfer/path_rules.h"
#include "zip_builder.h"

namespace si {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using platform::Stream;

// --- What the command line accepts ------------------------------------------------------------

std::vector<std::string_view> chosen(const CategorySelection& selection) {
    std::vector<std::string_view> names;
    for (const auto& [name, on] : selection)
        if (on)
            names.push_back(name);
    return names;
}

TEST(CommandLine, ReadsEveryOptionInEitherForm) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string_view> download;  // empty: no --download
        bool run;
        const char* catalogue;  // "" for none
        const char* folder;
    } cases[] = {
        {{}, {}, false, "", ""},
        {{"--download", "Main,Developing"}, {"Main", "Developing"}, false, "", ""},
        {{"--download=main, DEVELOPING ,gaming"}, {"Main", "Gaming", "Developing"}, false, "", ""},
        {{"--download", "all", "--run"},
         {"Main", "Gaming", "Developing", "Editing", "Virtualization"},
         true,
         "",
         ""},
        {{"--run", "--folder", "D:\\Setup files", "--catalogue=c.json"},
         {},
         true,
         "c.json",
         "D:\\Setup files"},
        {{"--catalogue", "\xc3\xbc.json"}, {}, false, "\xc3\xbc.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const CommandLine command = parse_command_line(c.arguments);
        EXPECT_EQ(command.arguments, c.arguments);
        EXPECT_EQ(command.download.has_value(), !c.download.empty());
        if (command.download) {
            EXPECT_EQ(chosen(*command.download), c.download);
        }
        EXPECT_EQ(command.run, c.run);
        EXPECT_EQ(command.runs_jobs(), c.run || !c.download.empty());
        EXPECT_EQ(command.catalogue.value_or(fs::path()), utf8_path(c.catalogue));
        EXPECT_EQ(command.folder.value_or(fs::path()), utf8_path(c.folder));
    }
    EXPECT_TRUE(parse_command_line({"--help"}).help);
    EXPECT_TRUE(parse_command_line({"-h"}).help);
    EXPECT_TRUE(parse_command_line({"--version"}).version);
}

TEST(CommandLine, RefusesWhatItCannotUseAndSaysWhy) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--dowload", "Main"}, "unknown option --dowload (see --help)"},
        {{"Main"}, "unexpected argument \"Main\" (see --help)"},
        {{"--download"}, "--download needs a value"},
        {{"--download="}, "--download needs a value"},
        {{"--download", "--run"}, "--download needs a value"},
        {{"--folder"}, "--folder needs a value"},
        {{"--download", "Main,Office"},
         "unknown category \"Office\" (the categories are Main, Gaming, Developing, Editing, "
         "Virtualization, or all)"},
        {{"--download", "Main,"},
         "--download names an empty category (the categories are Main, Gaming, Developing, "
         "Editing, Virtualization, or all)"},
        {{"--run", "--run"}, "--run is given twice"},
        {{"--folder", "a", "--folder=b"}, "--folder is given twice"},
        {{"--download", "Main", "--download", "Gaming"}, "--download is given twice"},
        {{"--run=yes"}, "--run takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        try {
            parse_command_line(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// --- Its jobs --------------------------------------------------------------------------------

// A program folder with a catalogue, an installers folder beside it, and a file server.
class CommandLineJobs : public testing::Test {
  protected:
    void SetUp() override {
        test::add_installer_routes(server_);
        server_.routes().Get("/tools.zip", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(test::ZipBuilder().add("tools/readme.txt", "read me").bytes(),
                          "application/zip");
        });
        server_.start();
        fs::create_directories(base() / "data");
    }

    fs::path base() const { return dir_.path(); }
    fs::path folder() const { return base() / "installers"; }
    fs::path log_file() const { return base() / "setup-installers.log"; }

    void write_catalogue(const std::string& text) const {
        std::ofstream(base() / "data" / "installers.json") << test::with_server_url(text, server_);
    }

    // An installer that exits with `code`.
    void add_installer(const std::string& name, int code) const {
        fs::create_directories(folder());
        fs::copy_file(SI_FAKE_INSTALLER, folder() / name);
        fs::permissions(folder() / name, fs::perms::owner_all);
        std::ofstream(folder() / (name + ".code")) << code;
    }

    int run(std::vector<std::string> arguments) {
        out_.clear();
        err_.clear();
        CommandOptions options;
        options.base_dir = base();
        options.run.verify = [](const platform::FileHold&) { return std::string(); };
        options.run.failure_pause = {};
        options.print = [this](Stream stream, std::string_view line) {
            (stream == Stream::out ? out_ : err_).emplace_back(line);
        };
        return run_command_line(parse_command_line(arguments), options);
    }

    // The log's texts, without their time and job name.
    Lines logged() const {
        Lines texts;
        std::ifstream in(log_file());
        for (std::string line; std::getline(in, line);) {
            const std::size_t text = line.find("] ");
            texts.push_back(text == std::string::npos ? line : line.substr(text + 2));
        }
        return texts;
    }

    test::TempDir dir_;
    test::HttpServer server_;
    Lines out_;
    Lines err_;
};

TEST_F(CommandLineJobs, ADownloadPrintsEveryStatusAndEndsDone) {
    write_catalogue(R"({"Main": {"a": "$SERVER/files/a.exe", "b": "$SERVER/files/b.msi"},
                        "Gaming": {"g": "$SERVER/files/g.exe"}})");
    EXPECT_EQ(run({"--download", "main"}), exit_status::done);
    EXPECT_EQ(out_, (Lines{"Preparing download...", "Downloading a... (1/2)",
                           "Downloading b... (2/2)", "Download complete!"}));
    EXPECT_EQ(err_, Lines{});
    EXPECT_EQ(test::read_file(folder() / "a.exe"), test::installer_body("a.exe"));
    EXPECT_TRUE(fs::exists(folder() / "b.msi"));
    EXPECT_FALSE(fs::exists(folder() / "g.exe"));

    const Lines log = logged();
    ASSERT_GE(log.size(), 7u) << testing::PrintToString(log);
    EXPECT_EQ(log.front(), "Started with --download main");
    EXPECT_EQ(log[1], "Download of Main: 2 files into " + utf8_string(folder()));
    EXPECT_EQ(log[2], "Downloading a... (1/2)");
    EXPECT_EQ(log[3], "a.exe from " + server_.url("/files/a.exe"));
    EXPECT_EQ(log.back(), "Ended with exit status 0");
}

TEST_F(CommandLineJobs, AFailingEntryEndsWithOneAndItsFailureOnStandardError) {
    write_catalogue(R"({"Main": {"a": "$SERVER/files/a.exe", "gone": "$SERVER/missing"}})");
    EXPECT_EQ(run({"--download", "Main"}), exit_status::failed);
    ASSERT_EQ(err_.size(), 2u) << testing::PrintToString(err_);
    EXPECT_EQ(err_[0].rfind("Error downloading gone.exe: ", 0), 0u) << err_[0];
    EXPECT_EQ(err_[1], err_[0]);  // when it happened, and in the list at the end
    EXPECT_EQ(out_.back(), "Download finished: 1 of 2 failed");
    EXPECT_TRUE(fs::exists(folder() / "a.exe"));
    EXPECT_EQ(logged().back(), "Ended with exit status 1");
}

// A catalogue that cannot be used, like a bad command line, runs no job at all.
TEST_F(CommandLineJobs, ABadCatalogueEndsWithTwoAndNoJob) {
    write_catalogue(R"({"Main": {"a": 5}})");
    add_installer("tool.exe", 0);
    EXPECT_EQ(run({"--download", "Main", "--run"}), exit_status::usage);
    ASSERT_EQ(err_.size(), 1u);
    EXPECT_EQ(err_[0].rfind("setup-installers: ", 0), 0u) << err_[0];
    EXPECT_NE(err_[0].find("installers.json"), std::string::npos) << err_[0];
    EXPECT_EQ(out_, Lines{});
    EXPECT_TRUE(fs::exists(folder() / "tool.exe"));  // not run
    EXPECT_EQ(run({"--download", "Main", "--catalogue", (base() / "none.json").string()}),
              exit_status::usage);
}

TEST_F(CommandLineJobs, TheExitStatusSaysWhetherWindowsMustRestart) {
    const struct {
        std::vector<std::pair<const char*, int>> installers;
        int status;
        const char* notice;  // nullptr: none
    } cases[] = {
        {{{"a.exe", 0}}, exit_status::done, nullptr},
        {{{"a.exe", 3010}, {"b.exe", 0}},
         exit_status::restart,
         "Restart Windows to finish installing: a.exe"},
        {{{"a.msi", 1641}}, exit_status::restart, "Restart Windows to finish installing: a.msi"},
        // A failure outweighs a restart.
        {{{"a.exe", 3010}, {"b.exe", 7}},
         exit_status::failed,
         "Restart Windows to finish installing: a.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        for (const auto& [name, code] : c.installers)
            add_installer(name, code);
        EXPECT_EQ(run({"--run"}), c.status);
        EXPECT_EQ(out_.front(), "Starting installers...");
        const bool noticed =
            c.notice && std::find(out_.begin(), out_.end(), c.notice) != out_.end();
        EXPECT_EQ(noticed, c.notice != nullptr) << testing::PrintToString(out_);
        EXPECT_EQ(err_.empty(), c.status != exit_status::failed) << testing::PrintToString(err_);
        fs::remove_all(folder());
    }
}

TEST_F(CommandLineJobs, DownloadsThenRunsInOneCall) {
    write_catalogue(R"({"Editing": {"tools.zip": "$SERVER/tools.zip"}})");
    EXPECT_EQ(run({"--download", "Editing", "--run"}), exit_status::done)
        << testing::PrintToString(err_);
    EXPECT_EQ(out_, (Lines{"Preparing download...", "Downloading tools.zip... (1/1)",
                           "Download complete!", "Starting installers...",
                           "Processing tools.zip... (1/1)", "All installations complete!"}));
    EXPECT_EQ(test::read_file(folder() / "tools" / "readme.txt"), "read me");
    EXPECT_FALSE(fs::exists(folder() / "tools.zip"));
}

// With nothing to do the jobs say so and end done; an installers folder that is not there
// is a failure of the run, since it was asked for.
TEST_F(CommandLineJobs, NothingToDoIsDoneButAMissingFolderIsNot) {
    write_catalogue(R"({"Main": {"a": "$SERVER/files/a.exe"}})");
    EXPECT_EQ(run({"--download", "Gaming"}), exit_status::done);
    EXPECT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0].rfind("Nothing to download", 0), 0u) << out_[0];

    EXPECT_EQ(run({"--run"}), exit_status::failed);
    ASSERT_FALSE(err_.empty());
    EXPECT_EQ(err_[0].rfind("Error listing the installers folder: " + utf8_string(folder()), 0), 0u)
        << err_[0];

    fs::create_directories(folder());
    std::ofstream(folder() / "notes.txt") << "x";
    EXPECT_EQ(run({"--run"}), exit_status::done);
    EXPECT_EQ(out_.size(), 1u);
    EXPECT_EQ(out_[0].rfind("Nothing to run", 0), 0u) << out_[0];
}

// A log that cannot be written costs no job: one warning, and the job runs as it would.
TEST_F(CommandLineJobs, ABrokenLogWarnsOnceAndTheJobRuns) {
    write_catalogue(R"({"Editing": {"tools.zip": "$SERVER/tools.zip"}})");
    fs::create_directory(log_file());  // a folder where the log should be
    EXPECT_EQ(run({"--download", "Editing", "--run"}), exit_status::done);
    ASSERT_EQ(err_.size(), 1u) << testing::PrintToString(err_);
    EXPECT_EQ(err_[0].rfind("Error writing the log: " + utf8_string(log_file()), 0), 0u) << err_[0];
    EXPECT_EQ(out_.back(), "All installations complete!");
    EXPECT_EQ(test::read_file(folder() / "tools" / "readme.txt"), "read me");
}

}  // namespace
}  // namespace si
