// Drives the program's own window the way a user would: it selects "Main" and presses
// "Download Selected". Then, by default, it waits until the download window shows the first
// entry and closes the main window, to see how the process ends when the main window is
// closed while a download is stuck. With --final-status it waits until the job has ended,
// prints the download window's final status and closes the main window. The program's files
// are taken from the folder given as argument.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string_view>

#include "jobs/progress_window.h"
#include "window/main_window.h"
#include "window/program.h"
#include "window/state.h"

int main(int argc, char** argv) {
    const bool final_status = argc == 3 && std::string_view(argv[2]) == "--final-status";
    if (argc != 2 && !final_status) {
        std::fprintf(stderr, "usage: exit_driver BASE_DIR [--final-status]\n");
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
                const QString status = progress->status_label->text();
                if (final_status ? progress->close_button != nullptr
                                 : status.startsWith("Downloading")) {
                    poll->stop();
                    std::printf("%s\n", final_status ? status.toStdString().c_str() : "closing");
                    std::fflush(stdout);
                    window.close();
                }
            }
        });
        poll->start(10);
    });
    si::end_program(app.exec());
}
