#include "jobs/progress_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QScopedValueRollback>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "jobs/ui_thread.h"

namespace si {
namespace {

// The job thread's view of its window: every change is handed to the UI thread, which looks
// the window up there, so nothing is ever written to a window that has gone.
class WindowProgress : public Progress {
  public:
    explicit WindowProgress(ProgressWindow* window)
        : window_(window), cancelled_(window->cancel_flag()) {}

    void set_status(const std::string& text) override {
        apply([&](ProgressWindow& window) { window.set_status(QString::fromStdString(text)); });
    }
    void show_item(const std::string& status, int value) override {
        show_item_while(status, value, [] {});
    }
    void show_item_while(const std::string& status, int value,
                         const std::function<void()>& meanwhile) override {
        apply(
            [&](ProgressWindow& window) {
                window.show_item(QString::fromStdString(status), value);
            },
            meanwhile);
    }
    void show_notice(const std::string& text) override {
        apply([&](ProgressWindow& window) { window.show_notice(QString::fromStdString(text)); });
    }
    void show_failures(const std::vector<std::string>& failures) override {
        QStringList lines;
        for (const std::string& failure : failures)
            lines.append(QString::fromStdString(failure));
        apply([&](ProgressWindow& window) { window.show_failures(lines); });
    }
    void finish() override {
        apply([](ProgressWindow& window) { window.finish(); });
    }
    bool cancelled() const override { return cancelled_->load(); }

  private:
    template <typename Change>
    void apply(Change&& change) {
        apply(std::forward<Change>(change), [] {});
    }

    // `meanwhile` also runs when the window has been closed: it is the job's own work.
    template <typename Change>
    void apply(Change&& change, const std::function<void()>& meanwhile) {
        if (cancelled()) {
            meanwhile();
            return;
        }
        on_ui_thread(
            [&] {
                if (window_)
                    change(*window_);
            },
            meanwhile);
    }

    QPointer<ProgressWindow> window_;  // read on the UI thread only
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A path has no space to wrap at, and one longer than the line would be cut off at both
// sides: an invisible break after each separator lets it wrap there.
QString with_path_breaks(QString text) {
    for (const QLatin1Char separator : {QLatin1Char('\\'), QLatin1Char('/')})
        text.replace(separator, QString(separator) + QChar(0x200B));
    return text;
}

int overlap(const QRect& a, const QRect& b) {
    const QRect both = a.intersected(b);
    return both.isEmpty() ? 0 : both.width() * both.height();
}

// Places a new job window by place_job_window. It must run before the window is first shown:
// a window moved then is placed by its frame (on X11, Qt asks the window manager for that by
// the window's position hints and gravity), while the window system decorates it only later.
void place(ProgressWindow& window, QWidget* owner, const QWidget* keep_visible) {
    const QWidget* top = owner ? owner->window() : nullptr;
    const QScreen* screen = top ? top->screen() : nullptr;
    if (!top || !top->isVisible() || !screen)
        return;  // the window system's own choice, then
    // The new window has no frame yet; the owner, a window of the same kind, has one.
    const QWindow* handle = top->windowHandle();
    const QMargins margins = handle ? handle->frameMargins() : QMargins();
    JobWindowRoom room;
    room.screen = screen->availableGeometry();
    room.owner = top->frameGeometry();
    if (keep_visible)
        room.keep_visible = QRect(keep_visible->mapToGlobal(QPoint(0, 0)), keep_visible->size());
    room.frame = window.size().grownBy(margins);
    for (const ProgressWindow* other :
         owner->findChildren<ProgressWindow*>(Qt::FindDirectChildrenOnly))
        if (other != &window && other->isVisible())
            room.others.append(other->frameGeometry());
    // Without decorations (an offscreen platform) a style's title bar height stands in.
    room.cascade =
        margins.top() > 0 ? margins.top() : window.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    window.move(place_job_window(room));
}

}  // namespace

QPoint place_job_window(const JobWindowRoom& room) {
    const QRect& screen = room.screen;
    const QSize size = room.frame;
    const QRect keep = room.keep_visible.isEmpty() ? room.owner : room.keep_visible;
    const int step = std::max(room.cascade, 1);

    // Fully on the screen; a frame larger than the screen keeps its top-left corner on it.
    const auto on_screen = [&](QPoint at) {
        const auto axis = [](int at, int start, int length, int window_length) {
            return std::max(std::min(at, start + length - window_length), start);
        };
        return QPoint(axis(at.x(), screen.x(), screen.width(), size.width()),
                      axis(at.y(), screen.y(), screen.height(), size.height()));
    };

    // Where a window may go, in order of preference, each with the way it steps aside.
    struct Anchor {
        QPoint at;
        QPoint aside;
    };
    std::vector<Anchor> anchors;
    for (const QRect& next_to : {room.owner, keep}) {
        anchors.push_back({{next_to.x() + next_to.width(), next_to.y()}, {1, 1}});
        anchors.push_back({{next_to.x() - size.width(), next_to.y()}, {-1, 1}});
        anchors.push_back({{next_to.x(), next_to.y() + next_to.height()}, {1, 1}});
        anchors.push_back({{next_to.x(), next_to.y() - size.height()}, {1, -1}});
    }
    const int right = screen.x() + screen.width() - size.width();
    const int bottom = screen.y() + screen.height() - size.height();
    anchors.push_back({screen.topLeft(), {1, 1}});
    anchors.push_back({{right, screen.y()}, {-1, 1}});
    anchors.push_back({{screen.x(), bottom}, {1, -1}});
    anchors.push_back({{right, bottom}, {-1, -1}});

    const auto lands_on_another = [&](QPoint at) {
        return std::any_of(room.others.begin(), room.others.end(), [&](const QRect& other) {
            return std::abs(other.x() - at.x()) < step && std::abs(other.y() - at.y()) < step;
        });
    };
    // Least of the part to keep visible covered first, then not on another job window, then
    // clear of the owner; on a tie, the earlier place.
    QPoint best;
    std::tuple<int, bool, bool> best_cost{};
    bool found = false;
    for (const Anchor& anchor : anchors) {
        // Each other window is in the way of at most two steps in a row.
        for (int steps = 0; steps <= 2 * room.others.size(); ++steps) {
            const QPoint at = on_screen(anchor.at + anchor.aside * (step * steps));
            const QRect frame(at, size);
            const std::tuple cost{overlap(frame, keep), lands_on_another(at),
                                  frame.intersects(room.owner)};
            if (!found || cost < best_cost) {
                best = at;
                best_cost = cost;
                found = true;
            }
        }
    }
    return best;
}

ProgressWindow::ProgressWindow(const JobWindowSettings& settings, QWidget* owner)
    : QWidget(owner, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(settings.title));
    if (settings.resizable) {
        resize(Width, Height);
    } else {
        setFixedSize(Width, Height);
    }

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    // One line, centred; a longer text is cut off at both sides rather than wrapped or
    // allowed to widen the window.
    status_label = new QLabel(QString::fromStdString(settings.first_status), this);
    status_label->setWordWrap(false);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setFixedSize(width(), status_label->sizeHint().height());
    layout_->addSpacing(20);
    layout_->addWidget(status_label);
    layout_->addSpacing(20);

    progress_bar = new QProgressBar(this);
    progress_bar->setOrientation(Qt::Horizontal);
    progress_bar->setFixedWidth(BarLength);
    // A job without items still shows a still bar: Qt animates a bar whose range is 0..0.
    progress_bar->setRange(0, std::max(settings.item_count, 1));
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    layout_->addSpacing(10);
    layout_->addWidget(progress_bar, 0, Qt::AlignHCenter);
    layout_->addSpacing(10);
    layout_->addStretch(1);

    frame_timer_ = new QTimer(this);
    frame_timer_->setSingleShot(true);
    frame_timer_->setTimerType(Qt::PreciseTimer);
    connect(frame_timer_, &QTimer::timeout, this, [this] {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(this, &request);
    });
}

// Each change only marks what it alters for painting; Qt then asks the window to paint with
// an update request, which is taken at once after a frame without painting and otherwise held
// until the frame is over, when it paints whatever is current then. A job of many short items
// thus paints once a frame, as often as a screen shows anything, instead of once an item.
// A paint is never made inside a job's change, so the job goes on while the window paints.
// The job's end is painted at once. Painting itself is never switched off: the window
// system's requests to show the window (its first mapping, an uncovering) are served at once,
// whatever was held back.
bool ProgressWindow::event(QEvent* event) {
    if (event->type() == QEvent::UpdateRequest && !finished_) {
        const QScreen* display = screen();
        const double hz = display && display->refreshRate() > 1 ? display->refreshRate() : 60.0;
        const auto frame_ns = static_cast<qint64>(1e9 / hz);
        const qint64 since = frame_clock_.isValid() ? frame_clock_.nsecsElapsed() : frame_ns;
        if (since < frame_ns) {
            if (!frame_timer_->isActive())
                frame_timer_->start(static_cast<int>((frame_ns - since + 999999) / 1000000));
            return true;
        }
        frame_timer_->stop();
        if (paint_after_change_) {
            QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
            return true;
        }
        frame_clock_.restart();
    }
    return QWidget::event(event);
}

void ProgressWindow::resizeEvent(QResizeEvent* event) {
    // The status line is as wide as the window, and of a fixed size: a new text then only
    // needs painting, never a new layout of the window.
    status_label->setFixedWidth(width());
    QWidget::resizeEvent(event);
}

void ProgressWindow::set_status(const QString& text) {
    status_label->setText(text);
}

void ProgressWindow::show_item(const QString& status, int value) {
    status_label->setText(status);
    {
        // The bar paints itself at once when its value has moved far enough; that paint, like
        // every other, is left for after the change.
        const QScopedValueRollback later(paint_after_change_, true);
        progress_bar->setValue(value);
    }
    // The bar repaints by itself only once its value has moved by a whole chunk; its painted
    // length moves with every step.
    progress_bar->update();
}

void ProgressWindow::show_notice(const QString& text) {
    const int width = Width - 20;
    const QString shown = with_path_breaks(text);
    if (notice_label) {  // a second notice joins the first
        const int before = notice_label->height();
        notice_label->setText(notice_label->text() + QLatin1Char('\n') + shown);
        notice_label->setFixedSize(width, notice_label->heightForWidth(width));
        grow_by(notice_label->height() - before);
        return;
    }
    notice_label = new QLabel(shown, this);
    notice_label->setWordWrap(true);
    notice_label->setAlignment(Qt::AlignCenter);
    notice_label->setAccessibleName(QStringLiteral("Notice"));
    notice_label->setFixedSize(width, notice_label->heightForWidth(width));
    const int stretch = layout_->count() - 1;
    layout_->insertWidget(stretch, notice_label, 0, Qt::AlignHCenter);
    layout_->insertSpacing(stretch + 1, 10);
    notice_label->show();
    grow_by(notice_label->height() + 10);
}

void ProgressWindow::show_failures(const QStringList& failures) {
    static constexpr int visible_lines = 5;
    const QString text = failures.join(QLatin1Char('\n'));
    // The status line may be cut off; the full list is also its tooltip and, for screen
    // readers, its description.
    status_label->setToolTip(text);
    status_label->setAccessibleDescription(text);

    failure_list = new QPlainTextEdit(this);
    failure_list->setReadOnly(true);
    failure_list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    failure_list->setAccessibleName(QStringLiteral("Failed items"));
    failure_list->setPlainText(text);
    // Tall enough for the wrapped lines, up to a few; a longer list scrolls.
    const int list_width = Width - 20;
    const int margins = 2 * (failure_list->frameWidth() +
                             static_cast<int>(failure_list->document()->documentMargin()));
    const QFontMetrics metrics = failure_list->fontMetrics();
    const int text_width =
        list_width - margins - failure_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    int lines = 0;
    for (const QString& failure : failures)
        lines += 1 + metrics.horizontalAdvance(failure) / std::max(text_width, 1);
    lines = std::min(lines, visible_lines);
    failure_list->setFixedSize(list_width, (metrics.lineSpacing() + 1) * lines + margins + 4);
    const int stretch = layout_->count() - 1;
    layout_->insertWidget(stretch, failure_list, 0, Qt::AlignHCenter);
    layout_->insertSpacing(stretch + 1, 10);
    failure_list->show();
    grow_by(failure_list->height() + 10);
}

// A fixed-size window gets a new fixed size; a resizable one is resized.
void ProgressWindow::grow_by(int extra_height) {
    if (minimumSize() == maximumSize())
        setFixedSize(width(), height() + extra_height);
    else
        resize(width(), height() + extra_height);
}

void ProgressWindow::finish() {
    finished_ = true;
    close_button = new QPushButton(QStringLiteral("Close"), this);
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    const int stretch = layout_->count() - 1;
    layout_->insertSpacing(stretch, 10);
    layout_->insertWidget(stretch + 1, close_button, 0, Qt::AlignHCenter);
    layout_->insertSpacing(stretch + 2, 10);
    // Shown and laid out now rather than from the event loop, so the end is painted whole.
    close_button->show();
    layout_->activate();
    // Qt asks again only once the request held for the frame's end has been served: that one
    // goes now, or the end would wait for the frame.
    if (frame_timer_->isActive()) {
        frame_timer_->stop();
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    // Closing while the job runs cancels it; the job itself restores whatever it changed.
    if (!finished_)
        cancelled_->store(true);
    event->accept();
}

ProgressWindow* start_job(const JobWindowSettings& settings, std::shared_ptr<JobBody> body,
                          QWidget* owner, std::function<void()> end_action,
                          std::shared_ptr<JobLog> log, const QWidget* keep_visible) {
    auto* window = new ProgressWindow(settings, owner);
    place(*window, owner, keep_visible);
    window->show();
    auto progress = std::make_shared<WindowProgress>(window);
    std::thread([body = std::move(body), progress, end_action = std::move(end_action),
                 log = std::move(log)] {
        run_logged_job(*body, *progress, log, end_action);
    }).detach();
    return window;
}

}  // namespace si
