// Drives the program's own window the way a user would, to see how the process ends when the
// main window is closed while a download is stuck: it selects "Main", presses
// "Download Selected", waits until the download window shows the first entry, and then
// closes the main window. The program's files are taken from the folder given as argument.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "jobs/progress_window.h"
#include "window/main_window.h"
#include "window/program.h"
#include "window/state.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_driver BASE_DIR\n");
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
                if (progress->status_label->text().startsWith("Downloading")) {
                    poll->stop();
                    std::printf("closing\n");
                    std::fflush(stdout);
                    window.close();
                }
            }
        });
        poll->start(10);
    });
    si::end_program(app.exec());
}
