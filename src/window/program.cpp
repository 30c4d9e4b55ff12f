#include "window/program.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/base_dir.h"
#include "platform/proxy.h"
#include "platform/startup_report.h"
#include "window/main_window.h"
#include "window/state.h"

namespace si {

void run_program(int argc, char** argv) {
    try {
        local = platform::executable_dir();
        installers = Catalogue::load(catalogue_path(local));
    } catch (const std::exception& e) {
        platform::report_startup_failure(e.what());
        std::exit(EXIT_FAILURE);
    }
    reset_program_state();
    fetch_options.proxy_for = platform::system_proxy_for;

    QApplication app(argc, argv);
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
