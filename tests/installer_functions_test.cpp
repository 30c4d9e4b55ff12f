// The button operations as a user meets them: the main window, its progress windows and the
// installers folder, with downloads from a server inside the test.
#include "window/installer_functions.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobs/progress_window.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "qt_wait.h"
#include "temp_dir.h"
#include "test_servers.h"
#include "transfer/integrity.h"
#include "transfer/path_rules.h"
#include "window/main_window.h"
#include "window/state.h"

namespace si {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallerFunctionsTest : public testing::Test {
  protected:
    void SetUp() override {
        test::add_installer_routes(server);
        server.routes().Get("/held", [this](const httplib::Request&, httplib::Response& response) {
            ++held_requests;
            while (!release)
                std::this_thread::sleep_for(1ms);
            response.set_content("MZ held", "application/octet-stream");
        });
        server.routes().Get("/installer", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(test::read_file(SI_SIGNING_FIXTURES "/signed.exe"),
                                 "application/octet-stream");
        });
        server.start();

        local = dir.path();
        reset_program_state();
        chosen_installers_dir.clear();
        job_log = JobLog::beside(installers_dir());
        fetch_options = {};
        run_options = RunJobOptions{};
        run_options.failure_pause = 0ms;
        window = std::make_unique<MainWindow>();
        si::main = window.get();
        window->show();
    }

    void TearDown() override {
        release = true;
        // Every job must have ended before its window and the state go.
        EXPECT_TRUE(test::wait_until([&] {
            for (auto* progress : progress_windows()) {
                if (!progress->close_button)
                    return false;
            }
            return true;
        }));
        window.reset();
        si::main = nullptr;
    }

    void use_catalogue(std::string text) {
        text = test::with_server_url(std::move(text), server);
        installers = Catalogue::parse(text, "test.json");
    }

    QList<ProgressWindow*> progress_windows() const {
        return window->findChildren<ProgressWindow*>(Qt::FindDirectChildrenOnly);
    }
    ProgressWindow* only_progress_window() const {
        const auto windows = progress_windows();
        return windows.size() == 1 ? windows.front() : nullptr;
    }
    static bool finished(ProgressWindow* progress) { return progress->close_button != nullptr; }

    test::TempDir dir;
    test::HttpServer server;
    std::atomic<bool> release{false};
    std::atomic<int> held_requests{0};
    std::unique_ptr<MainWindow> window;
};

TEST_F(InstallerFunctionsTest, DownloadWithNothingToFetchDoesNothing) {
    use_catalogue(R"({"Main": {"a": "$SERVER/files/a.exe"}, "Gaming": {}})");
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);  // nothing selected
    QTest::mouseClick(window->gamingButton, Qt::LeftButton);
    QTest::mouseClick(window->editingButton, Qt::LeftButton);  // not in the catalogue
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(progress_windows().isEmpty());
    EXPECT_TRUE(window->downloadButton->isEnabled());
    EXPECT_FALSE(window->installButton->isEnabled());
    EXPECT_FALSE(fs::exists(installers_dir()));
}

TEST_F(InstallerFunctionsTest, DownloadShowsItsWindowAndEnablesBothButtonsAtTheEnd) {
    use_catalogue(R"({"Main": {"held": "$SERVER/held", "gone": "$SERVER/missing"}})");
    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);

    QPointer<ProgressWindow> progress = only_progress_window();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->windowTitle(), "Downloading Installers");
    EXPECT_EQ(progress->size(), QSize(400, 150));
    EXPECT_EQ(progress->minimumSize(), progress->maximumSize());
    EXPECT_EQ(progress->status_label->text(), "Preparing download...");
    EXPECT_EQ(progress->progress_bar->maximum(), 2);
    EXPECT_EQ(progress->progress_bar->value(), 0);
    // The first download: neither button can be pressed.
    EXPECT_FALSE(window->downloadButton->isEnabled());
    EXPECT_FALSE(window->installButton->isEnabled());

    ASSERT_TRUE(test::wait_until([&] { return held_requests == 1; }));
    EXPECT_EQ(progress->status_label->text(), "Downloading held... (1/2)");
    EXPECT_EQ(progress->progress_bar->value(), 1);
    EXPECT_FALSE(window->downloadButton->isEnabled());
    release = true;

    ASSERT_TRUE(test::wait_until([&] { return finished(progress); }));
    EXPECT_EQ(progress->status_label->text(), "Download finished: 1 of 2 failed");
    ASSERT_NE(progress->failure_list, nullptr);
    EXPECT_EQ(progress->failure_list->toPlainText(),
              "Error downloading gone.exe: the server answered with HTTP status 404");
    EXPECT_TRUE(window->downloadButton->isEnabled());
    EXPECT_TRUE(window->installButton->isEnabled());
    EXPECT_EQ(test::read_file(installers_dir() / "held.exe"), "MZ held");
}

TEST_F(InstallerFunctionsTest, ASelectionMadeDuringADownloadAppliesToTheNextOne) {
    use_catalogue(
        R"({"Main": {"held": "$SERVER/held"}, "Gaming": {"game": "$SERVER/files/game.exe"}})");
    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return held_requests == 1; }));

    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->gamingButton, Qt::LeftButton);
    release = true;
    ASSERT_TRUE(test::wait_until([&] { return finished(only_progress_window()); }));
    EXPECT_TRUE(fs::exists(installers_dir() / "held.exe"));
    EXPECT_FALSE(fs::exists(installers_dir() / "game.exe"));

    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    // A later download: "Run Installers" stays pressable meanwhile.
    EXPECT_FALSE(window->downloadButton->isEnabled());
    EXPECT_TRUE(window->installButton->isEnabled());
    ASSERT_EQ(progress_windows().size(), 2);
    ASSERT_TRUE(test::wait_until([&] { return finished(progress_windows().back()); }));
    EXPECT_EQ(test::read_file(installers_dir() / "game.exe"), test::installer_body("game.exe"));
}

TEST_F(InstallerFunctionsTest, ClosingTheDownloadWindowStopsItAndRestoresTheButtons) {
    use_catalogue(R"({"Main": {"held": "$SERVER/held", "after": "$SERVER/files/after.exe"}})");
    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return held_requests == 1; }));
    QPointer<ProgressWindow> progress = only_progress_window();
    progress->close();
    ASSERT_TRUE(test::wait_until([&] { return window->downloadButton->isEnabled(); }));
    EXPECT_TRUE(progress.isNull());
    EXPECT_TRUE(window->installButton->isEnabled());
    release = true;
    std::this_thread::sleep_for(100ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(fs::exists(installers_dir() / "held.exe"));
    EXPECT_FALSE(fs::exists(installers_dir() / "after.exe"));
    EXPECT_TRUE(fs::is_empty(installers_dir()));  // no temporary file either
}

// A job window leaves the action buttons, the user's next click, in view: beside the main
// window when the screen has room, and a second one does not land on the first.
TEST_F(InstallerFunctionsTest, JobWindowsLeaveTheActionButtonsInView) {
    use_catalogue(
        R"({"Main": {"held": "$SERVER/held"}, "Gaming": {"game": "$SERVER/files/g.exe"}})");
    const QRect screen = window->screen()->availableGeometry();
    const QRect main_frame = window->frameGeometry();
    const auto on_screen = [](QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    };
    const auto check = [&](ProgressWindow* progress) {
        const QRect frame = progress->frameGeometry();
        EXPECT_FALSE(frame.intersects(on_screen(window->downloadButton)));
        EXPECT_FALSE(frame.intersects(on_screen(window->installButton)));
        EXPECT_TRUE(screen.contains(frame));
        const bool room_beside = main_frame.left() - screen.left() >= frame.width() ||
                                 screen.right() - main_frame.right() >= frame.width() ||
                                 main_frame.top() - screen.top() >= frame.height() ||
                                 screen.bottom() - main_frame.bottom() >= frame.height();
        if (room_beside) {
            EXPECT_FALSE(frame.intersects(main_frame));
        }
    };

    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    QPointer<ProgressWindow> first = only_progress_window();
    ASSERT_TRUE(first);
    {
        SCOPED_TRACE("the first");
        check(first);
    }
    release = true;
    ASSERT_TRUE(test::wait_until([&] { return finished(first); }));

    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->gamingButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    ASSERT_EQ(progress_windows().size(), 2);
    QPointer<ProgressWindow> second = progress_windows().back();
    {
        SCOPED_TRACE("the second, while the first is open");
        check(second);
    }
    EXPECT_NE(second->frameGeometry().topLeft(), first->frameGeometry().topLeft());
    ASSERT_TRUE(test::wait_until([&] { return finished(second); }));
}

TEST_F(InstallerFunctionsTest, RunWithNothingToProcessDoesNothing) {
    set_state(ButtonState::normal, ButtonState::normal);
    QTest::mouseClick(window->installButton, Qt::LeftButton);  // no folder
    fs::create_directories(installers_dir());
    std::ofstream(installers_dir() / "notes.txt") << "x";
    std::ofstream(installers_dir() / "UPPER.EXE") << "x";
    QTest::mouseClick(window->installButton, Qt::LeftButton);  // nothing that matches
    QCoreApplication::processEvents();
    EXPECT_TRUE(progress_windows().isEmpty());
    EXPECT_TRUE(fs::exists(installers_dir() / "UPPER.EXE"));
}

TEST_F(InstallerFunctionsTest, AFolderThatCannotBeListedIsReportedUnderAStillBar) {
    set_state(ButtonState::normal, ButtonState::normal);
    std::ofstream(installers_dir()) << "a file where the folder should be";
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    ASSERT_EQ(progress_windows().size(), 1);
    QPointer<ProgressWindow> progress = progress_windows().front();
    // Qt draws a bar whose range is 0..0 as an endless busy animation.
    EXPECT_GT(progress->progress_bar->maximum(), progress->progress_bar->minimum());
    ASSERT_TRUE(test::wait_until([&] { return finished(progress); }));
    EXPECT_NE(progress->status_label->text().indexOf("Not a directory"), -1)
        << progress->status_label->text().toStdString();
    EXPECT_GT(progress->progress_bar->maximum(), progress->progress_bar->minimum());
}

// From the catalogue to the run: the entries pin the publisher of the test CA's leaf and a
// publisher that did not sign, and the real signature check names the signer.
TEST_F(InstallerFunctionsTest, DownloadThenRunFromEndToEnd) {
    if (!fs::exists(SI_SIGNING_FIXTURES "/signed.exe"))
        GTEST_SKIP() << "no signed fixture (mingw-w64 missing)";
    use_catalogue(R"({"Developing": {
        "tool": {"url": "$SERVER/installer", "publisher": "Test Code Signing"},
        "other": {"url": "$SERVER/installer", "publisher": "Another Publisher"}
    }})");
    run_options.verify = [](const platform::FileHold& file) {
        return platform::verify_signature(file, {.ca_bundle = SI_SIGNING_FIXTURES "/ca.pem"});
    };
    std::vector<fs::path> started;
    run_options.start = [&](const platform::FileHold& file,
                            const platform::StartOptions&) -> platform::ExitCode {
        started.push_back(file.path());
        return 0;
    };

    QTest::mouseClick(window->developingButton, Qt::LeftButton);
    QTest::mouseClick(window->downloadButton, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return finished(only_progress_window()); }));
    ASSERT_TRUE(fs::exists(installers_dir() / "tool.exe"));
    ASSERT_TRUE(fs::exists(installers_dir() / record_name("other.exe")));

    QTest::mouseClick(window->installButton, Qt::LeftButton);
    ASSERT_EQ(progress_windows().size(), 2);
    QPointer<ProgressWindow> progress = progress_windows().back();
    EXPECT_EQ(progress->windowTitle(), "Running Installers");
    EXPECT_EQ(progress->status_label->text(), "Starting installers...");
    EXPECT_EQ(progress->progress_bar->maximum(), 2);
    EXPECT_NE(progress->minimumSize(), progress->maximumSize());  // resizable
    ASSERT_TRUE(test::wait_until([&] { return finished(progress); }));
    EXPECT_EQ(progress->status_label->text(), "Installation finished: 1 of 2 failed");
    ASSERT_NE(progress->failure_list, nullptr);
    EXPECT_EQ(progress->failure_list->toPlainText(),
              "Error processing other.exe: the installer is signed by \"Test Code Signing\", not "
              "by the expected publisher \"Another Publisher\"");
    EXPECT_EQ(started, std::vector<fs::path>{installers_dir() / "tool.exe"});
    EXPECT_FALSE(fs::exists(installers_dir() / "tool.exe"));
    EXPECT_FALSE(fs::exists(installers_dir() / record_name("tool.exe")));
    // The file that the wrong publisher's entry named stays, with its record.
    EXPECT_TRUE(fs::exists(installers_dir() / "other.exe"));
    EXPECT_TRUE(fs::exists(installers_dir() / record_name("other.exe")));
    // A run job leaves the buttons as they are.
    EXPECT_TRUE(window->downloadButton->isEnabled());
    EXPECT_TRUE(window->installButton->isEnabled());

    QTest::mouseClick(progress->close_button, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return progress.isNull(); }));
    EXPECT_EQ(progress_windows().size(), 1);
    EXPECT_TRUE(window->isVisible());

    // Both jobs of the window are in the log beside the folder, with what the window shows
    // and what it does not.
    const std::string log = test::read_file(dir.path() / "setup-installers.log");
    for (const std::string& line :
         {"[download] Download of Developing: 2 files into " + utf8_string(installers_dir()),
          std::string("[download] Download complete!"),
          "[download] tool.exe from " + server.url("/installer"),
          std::string("[run] tool.exe (signed by Test Code Signing) ended with exit code 0"),
          std::string("[run] Error processing other.exe: the installer is signed by"),
          std::string("[run] Installation finished: 1 of 2 failed")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
}  // namespace si
