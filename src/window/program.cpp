#include "window/program.h"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/base_dir.h"
#include "platform/display.h"
#include "platform/proxy.h"
#include "platform/startup_report.h"
#include "window/main_window.h"
#include "window/state.h"

namespace si {

namespace {

QtMessageHandler qt_handler = nullptr;

// Qt ends the process with abort() when it cannot start a window-system platform (a display
// that is named but cannot be opened). While the application is being made, that is a
// start-up failure like any other; every other message goes on to Qt's own handler.
void startup_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        platform::report_startup_failure(platform::display_failure());
        std::_Exit(EXIT_FAILURE);
    }
    qt_handler(type, context, text);
}

}  // namespace

void run_program(int argc, char** argv, const std::optional<std::filesystem::path>& catalogue,
                 const std::optional<std::filesystem::path>& folder) {
    try {
        local = platform::executable_dir();
        installers = Catalogue::load(catalogue ? *catalogue : catalogue_path(local));
    } catch (const std::exception& e) {
        platform::report_startup_failure(e.what());
        std::exit(EXIT_FAILURE);
    }
    if (const auto problem = platform::missing_display()) {
        platform::report_startup_failure(*problem);
        std::exit(EXIT_FAILURE);
    }
    reset_program_state();
    chosen_installers_dir = folder.value_or(std::filesystem::path());
    job_log = JobLog::beside(installers_dir());
    fetch_options.proxy_for = platform::system_proxy_for;

    // Qt is given only the program's name: every argument has been read already.
    qt_handler = qInstallMessageHandler(startup_message);
    int qt_argc = std::min(argc, 1);
    QApplication app(qt_argc, argv);
    qInstallMessageHandler(qt_handler);
    MainWindow window;
    si::main = &window;
    window.show();
    end_program(app.exec());
}

void end_program(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace si
