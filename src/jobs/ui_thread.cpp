#include "jobs/ui_thread.h"

#include <QCoreApplication>
#include <QThread>

namespace si {

void on_ui_thread(const std::function<void()>& change) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        change();
        return;
    }
    // The application object lives until the program ends, so it is always there to take
    // the call, whatever became of the window the change is meant for.
    QMetaObject::invokeMethod(app, change, Qt::BlockingQueuedConnection);
}

}  // namespace si
