#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPoint>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <memory>

#include "jobs/job.h"
#include "jobs/job_log.h"

namespace si {

// A job's own top-level window: a status line, a bar and, once the job has ended, "Close".
// Owned by the main window, so it closes with it; not modal.
class ProgressWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int Width = 400;
    static constexpr int Height = 150;
    static constexpr int BarLength = 300;

    ProgressWindow(const JobWindowSettings& settings, QWidget* owner);

    void set_status(const QString& text);
    void show_item(const QString& status, int value);
    // Lists the failed items' status lines under the bar; the window grows to make room.
    void show_failures(const QStringList& failures);
    // A line under the bar, above any failed items, of what the user still has to do; a
    // second notice is added below the first.
    void show_notice(const QString& text);
    void finish();

    // Set when the user closes the window while its job still runs.
    std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancelled_; }

    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    // Only once a job with failed items has ended.
    QPlainTextEdit* failure_list = nullptr;
    // Only once a job that has something left for the user to do has ended.
    QLabel* notice_label = nullptr;
    QPushButton* close_button = nullptr;  // only once the job has ended

  protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void grow_by(int extra_height);

    QVBoxLayout* layout_ = nullptr;
    QTimer* frame_timer_ = nullptr;
    QElapsedTimer frame_clock_;
    bool finished_ = false;
    // Set while a job's change runs: a paint it asks for itself waits until the job has been
    // let go (see on_ui_thread).
    bool paint_after_change_ = false;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// What decides where a new job window goes. Every rectangle is in global coordinates and is a
// frame, window decorations included.
struct JobWindowRoom {
    QRect screen;         // the available geometry of the owner's screen
    QRect owner;          // the owner's frame
    QRect keep_visible;   // the part of the owner that must stay in view; empty: all of it
    QSize frame;          // the new window's frame size
    QList<QRect> others;  // the frames of the job windows already open
    int cascade = 0;      // how far a window steps aside so as not to land on another
};

// Where the new window's frame goes (its top-left corner). The places tried, in order: right
// of the owner, left of it, below it, above it; the same beside the part to keep visible; the
// screen's corners. Each is moved fully onto the screen (a frame larger than the screen keeps
// its top-left corner, and so its title bar, on it) and may step aside by `cascade`, away from
// what it is next to, so as not to land on another job window. The first place that covers
// the least of the part to keep visible wins; among equals, the first that lands on no other
// job window; among those, the first that is clear of the owner.
QPoint place_job_window(const JobWindowRoom& room);

// Opens the job's progress window, owned by `owner`, and runs `body` on a job thread of its
// own, which is detached and never joined. Returns at once. `end_action` runs on the job
// thread after the last item (see run_job) and must hand UI changes to the UI thread itself.
// Every line the window shows also goes to `log`, when there is one. The window opens where
// it leaves `keep_visible` (a part of the owner; by default all of it) uncovered, when the
// screen has room (see place_job_window).
ProgressWindow* start_job(const JobWindowSettings& settings, std::shared_ptr<JobBody> body,
                          QWidget* owner, std::function<void()> end_action = {},
                          std::shared_ptr<JobLog> log = nullptr,
                          const QWidget* keep_visible = nullptr);

}  // namespace si
