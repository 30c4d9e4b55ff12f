// Built as the program is on Linux, its transfer functions in the module beside it: selects
// "Main", presses "Download Selected" and prints the download window's final status once
// the job has ended. The program's files are taken from the folder given as argument.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "jobs/progress_window.h"
#include "window/main_window.h"
#include "window/program.h"
#include "window/state.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: job_driver BASE_DIR\n");
        return 2;
    }
    si::local = argv[1];
    si::installers = si::Catalogue::load(si::catalogue_path(si::local));
    si::reset_program_state();

    QApplication app(argc, argv);
    si::MainWindow window;
    si::main = &window;
    window.show();

    auto* poll = new QTimer(&app);
    QTimer::singleShot(0, &app, [&] {
        window.mainButton->click();
        window.downloadButton->click();
        QObject::connect(poll, &QTimer::timeout, &app, [&] {
            for (auto* progress : window.findChildren<si::ProgressWindow*>()) {
                if (progress->close_button) {
                    poll->stop();
                    std::printf("%s\n", progress->status_label->text().toStdString().c_str());
                    std::fflush(stdout);
                    window.close();
                }
            }
        });
        poll->start(10);
    });
    si::end_program(app.exec());
}
