#include "jobs/job.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "jobs/progress_window.h"
#include "jobs/ui_thread.h"
#include "list_body.h"
#include "qt_wait.h"
#include "recording_progress.h"

// Positions in failure messages.
void PrintTo(const QPoint& point, std::ostream* out) {
    *out << "(" << point.x() << ", " << point.y() << ")";
}

namespace si {
namespace {

using test::ListBody;
using test::RecordingProgress;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

TEST(JobSkeletonTest, ShowsEachItemThenFailuresThenTheFinalStatus) {
    ListBody body({"a", "bad", "c"});
    RecordingProgress progress;
    run_job(body, progress, [&] { progress.add("buttons"); });
    EXPECT_EQ(progress.events(), (Events{
                                     "Working on a... (1/3) bar=1",
                                     "Working on bad... (2/3) bar=2",
                                     "Error with bad: it broke",
                                     "Working on c... (3/3) bar=3",
                                     "Done: 1 of 3 failed",
                                     "[failed] Error with bad: it broke",
                                     "buttons",
                                     "[Close]",
                                 }));
}

TEST(JobSkeletonTest, FinalStatusCountsTheFailuresAndListsThem) {
    struct Case {
        std::vector<std::string> items;
        Events end;  // what follows the last item's events
    };
    const Case cases[] = {
        {{"a", "b"}, {"All done!", "[Close]"}},
        {{"bad1", "bad2"},
         {"Done: 2 of 2 failed", "[failed] Error with bad1: it broke",
          "[failed] Error with bad2: it broke", "[Close]"}},
        {{"a", "bad", "c", "d"},
         {"Done: 1 of 4 failed", "[failed] Error with bad: it broke", "[Close]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.items));
        ListBody body(c.items);
        RecordingProgress progress;
        run_job(body, progress);
        const Events events = progress.events();
        ASSERT_GE(events.size(), c.end.size());
        EXPECT_EQ(Events(events.end() - static_cast<std::ptrdiff_t>(c.end.size()), events.end()),
                  c.end);
    }
}

TEST(JobSkeletonTest, ASetupFailureEndsTheJobWithItsMessage) {
    ListBody body({"a", "b"});
    body.setup_error = "no folder";
    RecordingProgress progress;
    run_job(body, progress, [&] { progress.add("buttons"); });
    EXPECT_EQ(progress.events(),
              (Events{"Error setting up the job: no folder", "buttons", "[Close]"}));
}

TEST(JobSkeletonTest, CancellingStopsBeforeTheNextItemAndStillRestoresTheButtons) {
    ListBody body({"a", "b", "c"});
    RecordingProgress progress;
    body.on_process = [&](std::size_t i, Progress&) {
        if (i == 1)
            progress.cancelled_ = true;
    };
    run_job(body, progress, [&] { progress.add("buttons"); });
    EXPECT_EQ(progress.events(),
              (Events{"Working on a... (1/3) bar=1", "Working on b... (2/3) bar=2", "buttons"}));
}

TEST(JobSkeletonTest, CancellingCutsTheFailurePauseShort) {
    ListBody body({"bad", "b"});
    body.pause = std::chrono::hours(1);  // the test would hang if the pause were not cut
    RecordingProgress progress;
    std::thread canceller([&] {
        while (progress.events().size() < 2)
            std::this_thread::sleep_for(1ms);
        progress.cancelled_ = true;
    });
    run_job(body, progress);
    canceller.join();
    EXPECT_EQ(progress.events().back(), "Error with bad: it broke");
}

TEST(JobSkeletonTest, PausesAfterAFailureOnly) {
    ListBody body({"ok", "bad", "ok2"});
    body.pause = 200ms;
    std::vector<std::chrono::steady_clock::time_point> starts;
    body.on_process = [&](std::size_t, Progress&) {
        starts.push_back(std::chrono::steady_clock::now());
    };
    RecordingProgress progress;
    run_job(body, progress);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[2] - starts[1], 200ms);
}

// Rectangles as a window system gives them: a job window's frame of 402 × 180 and an owner's
// of 427 × 460 whose action buttons are its lower part.
constexpr QSize job_frame(402, 180);
QRect owner_at(int x, int y) {
    return {x, y, 427, 460};
}
QRect buttons_of(const QRect& owner) {
    return {owner.x() + 1, owner.y() + 330, 425, 100};
}

TEST(JobWindowPlacementTest, OpensWhereTheOwnerStaysInViewAndOnTheScreen) {
    struct Case {
        QRect screen;
        QRect owner;
        QPoint expected;
        const char* what;
        QList<QRect> others = {};
        QRect keep_visible = buttons_of(owner);
    };
    const QRect wide(0, 0, 1920, 1040);
    const QRect usual(0, 0, 1280, 1024);
    const QRect small(0, 0, 1000, 768);
    const QRect tiny(0, 0, 640, 480);
    const QRect corner = owner_at(0, 0);
    const QRect one_there(527, 100, 402, 180);
    const QRect near_there = one_there.translated(3, 3);
    const QRect next_there = one_there.translated(29, 29);
    const Case cases[] = {
        {wide, owner_at(100, 100), {527, 100}, "room on the right"},
        {usual, owner_at(700, 100), {298, 100}, "room only on the left"},
        {usual, owner_at(853, 0), {451, 0}, "the owner at the screen's right edge"},
        {small, owner_at(300, 40), {300, 500}, "room only below"},
        {small, owner_at(300, 300), {300, 120}, "room only above"},
        {usual, owner_at(100, 900), {527, 844}, "the owner partly off the screen: moved up"},
        {{1920, 0, 1920, 1040}, owner_at(2020, 200), {2447, 200}, "a second screen"},
        {{1920, 0, 1024, 768}, owner_at(2220, 40), {2220, 500}, "left of the owner: screen 1"},
        {tiny, corner, {238, 0}, "no room beside the owner: clear of its buttons"},
        // The buttons high up in the owner, on a screen too small to leave them clear.
        {{0, 0, 480, 320}, corner, {78, 140}, "the corner covering least", {}, {1, 100, 425, 100}},
        {{0, 0, 360, 240}, corner, {0, 0}, "larger than the screen", {}, {1, 100, 425, 100}},
        {tiny, corner, {238, 300}, "nothing named: the least of the owner", {}, QRect()},
        {wide, owner_at(100, 100), {556, 129}, "one job window there: a step", {one_there}},
        {wide, owner_at(100, 100), {585, 158}, "one nearly there: a step past", {near_there}},
        {wide, owner_at(100, 100), {585, 158}, "two there: two steps", {one_there, next_there}},
        {usual, owner_at(853, 0), {422, 29}, "a step away from the owner", {{451, 0, 402, 180}}},
        {wide, owner_at(100, 100), {527, 100}, "one elsewhere changes nothing", {{0, 0, 402, 180}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at =
            place_job_window({c.screen, c.owner, c.keep_visible, job_frame, c.others, 29});
        EXPECT_EQ(at, c.expected);
        const QRect frame(at, job_frame);
        if (c.screen.width() >= job_frame.width() && c.screen.height() >= job_frame.height())
            EXPECT_TRUE(c.screen.contains(frame));
        else
            EXPECT_TRUE(c.screen.contains(at));
    }
}

// With a real window: the job thread hands every change to the UI thread.
class ProgressWindowTest : public testing::Test {
  protected:
    void SetUp() override { owner.show(); }
    void TearDown() override {
        // Let every job finish before its window and owner go.
        ASSERT_TRUE(test::wait_until([&] { return jobs_done >= jobs_started; }));
    }

    ProgressWindow* start(std::shared_ptr<ListBody> body, JobWindowSettings settings) {
        ++jobs_started;
        return start_job(settings, std::move(body), &owner, [this] { ++jobs_done; });
    }

    static JobWindowSettings settings(int count, bool resizable = false) {
        return {"Test Job", resizable, "Getting ready...", count};
    }

    QWidget owner;
    std::atomic<int> jobs_started{0};
    std::atomic<int> jobs_done{0};
};

struct Seen {
    QString status;
    int value;
    int maximum;
    bool operator==(const Seen&) const = default;
};

TEST_F(ProgressWindowTest, ShowsFirstStatusThenEachItemThenFinalStatusAndClose) {
    auto body = std::make_shared<ListBody>(std::vector<std::string>{"one", "two", "three"});
    std::vector<Seen> seen;
    QPointer<ProgressWindow> window;
    body->on_process = [&](std::size_t, Progress&) {
        on_ui_thread([&] {
            seen.push_back({window->status_label->text(), window->progress_bar->value(),
                            window->progress_bar->maximum()});
            EXPECT_EQ(window->close_button, nullptr);
        });
    };
    window = start(body, settings(3));

    // Nothing has been handed over yet: the window shows its first state.
    EXPECT_EQ(window->windowTitle(), "Test Job");
    EXPECT_EQ(window->status_label->text(), "Getting ready...");
    EXPECT_EQ(window->progress_bar->value(), 0);
    EXPECT_EQ(window->progress_bar->maximum(), 3);
    EXPECT_EQ(window->close_button, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parentWidget(), &owner);

    ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
    EXPECT_EQ(seen, (std::vector<Seen>{{"Working on one... (1/3)", 1, 3},
                                       {"Working on two... (2/3)", 2, 3},
                                       {"Working on three... (3/3)", 3, 3}}));
    EXPECT_EQ(window->status_label->text(), "All done!");
    EXPECT_EQ(window->close_button->text(), "Close");
    EXPECT_EQ(window->progress_bar->value(), 3);
}

// Records what the status line and the bar show each time they are painted.
class PaintRecorder : public QObject {
  public:
    explicit PaintRecorder(ProgressWindow& window) : window_(window) {
        window.status_label->installEventFilter(this);
        window.progress_bar->installEventFilter(this);
    }

    // Whether both have been painted showing `status` and `value` (read on any thread).
    bool painted(const QString& status, int value) {
        std::lock_guard lock(mutex_);
        return painted_status_.contains(status) && painted_values_.contains(value);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            std::lock_guard lock(mutex_);
            if (watched == window_.status_label)
                painted_status_.insert(window_.status_label->text());
            else
                painted_values_.insert(window_.progress_bar->value());
        }
        return false;
    }

  private:
    ProgressWindow& window_;
    std::mutex mutex_;
    QSet<QString> painted_status_;
    QSet<int> painted_values_;
};

// Items follow each other faster than a screen shows frames, and each still gets its status
// and bar value painted while it is worked on; none waits for a paint that never comes.
TEST_F(ProgressWindowTest, PaintsEachItemWhileItIsWorkedOn) {
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i)
        names.push_back("item" + std::to_string(i));
    auto body = std::make_shared<ListBody>(names);
    std::unique_ptr<PaintRecorder> recorder;
    std::atomic<bool> ready{false};
    std::vector<bool> painted_while_working;
    body->on_process = [&](std::size_t i, Progress&) {
        while (!ready)
            std::this_thread::sleep_for(1ms);
        const QString status =
            QString::fromStdString(item_text("Working on", names[i], i + 1, names.size()));
        const auto until = std::chrono::steady_clock::now() + 5s;
        bool painted = false;
        while (!(painted = recorder->painted(status, int(i) + 1)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        painted_while_working.push_back(painted);
    };
    QPointer<ProgressWindow> window = start(body, settings(int(names.size())));
    recorder = std::make_unique<PaintRecorder>(*window);
    ready = true;
    ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
    EXPECT_EQ(painted_while_working, std::vector<bool>(names.size(), true));
    // "Close" and the final status get painted too.
    EXPECT_TRUE(test::wait_until([&] { return recorder->painted("All done!", 5); }));
    // The layout shows a button added to a shown window from the event loop.
    EXPECT_TRUE(test::wait_until([&] { return window->close_button->isVisible(); }));
}

// Holds each paint of the bar showing an item until that item's work has begun: a paint made
// inside the job's change to the bar could only wait out its time.
class PaintHolder : public QObject {
  public:
    PaintHolder(QProgressBar& bar, std::size_t items) : bar_(bar), begun_(items) {
        bar.installEventFilter(this);
    }

    void begin(std::size_t item) { begun_[item] = true; }
    // Items whose paint waited in vain (read on the UI thread, as the paints are made).
    const std::vector<int>& painted_before_begun() const { return painted_before_begun_; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const int value = bar_.value();
        if (event->type() != QEvent::Paint || value < 1)
            return false;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!begun_[value - 1] && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        if (!begun_[value - 1])
            painted_before_begun_.push_back(value);
        return false;
    }

  private:
    QProgressBar& bar_;
    std::vector<std::atomic<bool>> begun_;
    std::vector<int> painted_before_begun_;
};

// The bar paints itself at once when its value moves far enough; the job does not wait for
// that paint but goes on with the item meanwhile.
TEST_F(ProgressWindowTest, TheJobGoesOnWhileTheWindowPaints) {
    const std::vector<std::string> names{"one", "two", "three"};
    auto body = std::make_shared<ListBody>(names);
    std::unique_ptr<PaintHolder> holder;
    std::atomic<bool> ready{false};
    body->on_process = [&](std::size_t i, Progress&) {
        while (!ready)
            std::this_thread::sleep_for(1ms);
        holder->begin(i);
        // More than a frame: each item's change comes when the window may paint at once.
        std::this_thread::sleep_for(40ms);
    };
    QPointer<ProgressWindow> window = start(body, settings(int(names.size())));
    holder = std::make_unique<PaintHolder>(*window->progress_bar, names.size());
    ready = true;
    ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
    EXPECT_EQ(holder->painted_before_begun(), std::vector<int>{});
}

// A job that ends within a frame of its last paint, its next paint held for the frame's end:
// the end is painted by the next pass of the event loop, not a frame later.
TEST_F(ProgressWindowTest, TheEndIsPaintedAtOnceThoughAPaintIsHeldForTheFrame) {
    QPointer<ProgressWindow> window = new ProgressWindow(settings(3), &owner);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    PaintRecorder recorder(*window);
    window->show_item("Working on one... (1/3)", 1);
    ASSERT_TRUE(test::wait_until([&] { return recorder.painted("Working on one... (1/3)", 1); }));
    // Within the frame of that paint: held.
    window->show_item("Working on two... (2/3)", 2);
    QCoreApplication::processEvents();
    window->set_status("All done!");
    window->finish();
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.painted("All done!", 2));
    delete window;
}

TEST_F(ProgressWindowTest, HasItsSizeAndLayout) {
    QPointer<ProgressWindow> fixed =
        start(std::make_shared<ListBody>(std::vector<std::string>{}), settings(0));
    QPointer<ProgressWindow> free_size =
        start(std::make_shared<ListBody>(std::vector<std::string>{}), settings(0, true));
    ASSERT_TRUE(test::wait_until([&] { return fixed->close_button && free_size->close_button; }));
    for (ProgressWindow* window : {fixed.data(), free_size.data()}) {
        // Some platforms lay the window out from the event loop rather than at once.
        test::wait_until([&] { return window->close_button->y() > 0; });
        EXPECT_EQ(window->size(), QSize(400, 150));
        // No items: a still, empty bar rather than Qt's busy animation of a 0..0 range.
        EXPECT_GT(window->progress_bar->maximum(), window->progress_bar->minimum());
        EXPECT_EQ(window->progress_bar->value(), window->progress_bar->minimum());
        EXPECT_EQ(window->failure_list, nullptr);
        EXPECT_EQ(window->status_label->y(), 20);
        EXPECT_EQ(window->progress_bar->y(), window->status_label->geometry().bottom() + 1 + 30);
        EXPECT_EQ(window->progress_bar->width(), 300);
        EXPECT_EQ(window->progress_bar->x(), 50);
        EXPECT_EQ(window->progress_bar->orientation(), Qt::Horizontal);
        EXPECT_EQ(window->close_button->y(), window->progress_bar->geometry().bottom() + 1 + 20);
    }
    EXPECT_EQ(fixed->minimumSize(), fixed->maximumSize());
    EXPECT_NE(free_size->minimumSize(), free_size->maximumSize());
}

TEST_F(ProgressWindowTest, ALongStatusStaysOnOneLineWithoutWideningTheWindow) {
    auto body = std::make_shared<ListBody>(std::vector<std::string>{std::string(300, 'x')});
    QPointer<ProgressWindow> window;
    int label_height = 0;
    body->on_process = [&](std::size_t, Progress&) {
        on_ui_thread([&] {
            label_height = window->status_label->height();
            EXPECT_EQ(window->width(), 400);
            EXPECT_FALSE(window->status_label->wordWrap());
            EXPECT_LE(window->status_label->width(), 400);
        });
    };
    window = start(body, settings(1));
    const int one_line = window->status_label->height();
    ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
    EXPECT_EQ(label_height, one_line);
    EXPECT_EQ(window->status_label->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
}

TEST_F(ProgressWindowTest, ShowsTheFailureStatusDuringThePause) {
    auto body = std::make_shared<ListBody>(std::vector<std::string>{"bad"});
    body->pause = std::chrono::hours(1);
    QPointer<ProgressWindow> window = start(body, settings(1));
    ASSERT_TRUE(test::wait_until(
        [&] { return window->status_label->text() == "Error with bad: it broke"; }));
    window->close();  // cancels, which cuts the pause short
}

TEST_F(ProgressWindowTest, AfterTheEndTheFailedItemsAreListedUnderTheBar) {
    for (const bool resizable : {false, true}) {
        SCOPED_TRACE(resizable ? "resizable" : "fixed size");
        std::vector<std::string> items;
        for (int i = 0; i < 8; ++i)
            items.push_back(i % 2 ? "bad" + std::to_string(i) : "good" + std::to_string(i));
        QPointer<ProgressWindow> window =
            start(std::make_shared<ListBody>(items), settings(8, resizable));
        ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));

        EXPECT_EQ(window->status_label->text(), "Done: 4 of 8 failed");
        const QString list =
            "Error with bad1: it broke\nError with bad3: it broke\n"
            "Error with bad5: it broke\nError with bad7: it broke";
        ASSERT_NE(window->failure_list, nullptr);
        EXPECT_EQ(window->failure_list->toPlainText(), list);
        EXPECT_TRUE(window->failure_list->isReadOnly());
        EXPECT_EQ(window->status_label->toolTip(), list);
        EXPECT_EQ(window->status_label->accessibleDescription(), list);

        // Under the bar, above "Close", every line in view, and the window grown to hold it
        // all, still fixed or still resizable. Some platforms lay the grown window out from the
        // event loop rather than at once.
        test::wait_until([&] {
            return window->close_button->geometry().top() >
                   window->failure_list->geometry().bottom();
        });
        const QRect bar = window->progress_bar->geometry();
        const QRect failures = window->failure_list->geometry();
        EXPECT_GT(failures.top(), bar.bottom());
        EXPECT_GT(window->close_button->geometry().top(), failures.bottom());
        EXPECT_LE(window->close_button->geometry().bottom(), window->height());
        EXPECT_LE(failures.width(), window->width());
        EXPECT_GE(window->failure_list->viewport()->height(),
                  4 * window->failure_list->fontMetrics().lineSpacing());
        EXPECT_EQ(window->width(), 400);
        EXPECT_GT(window->height(), 150);
        EXPECT_EQ(window->minimumSize() == window->maximumSize(), !resizable);
        window->close();
        ASSERT_TRUE(test::wait_until([&] { return window.isNull(); }));
    }
}

// What the user still has to do shows in view at the end, under the final status and above
// the failed items, which keeps its text.
TEST_F(ProgressWindowTest, TheEndNoticeIsShownInViewAboveTheFailures) {
    const QString notice = QStringLiteral(
        "Restart Windows to finish installing: a-rather-long-installer-name.exe, "
        "another-installer-with-a-long-name.msi, third.exe");
    for (const bool failures : {false, true}) {
        SCOPED_TRACE(failures ? "with failures" : "without");
        auto body = std::make_shared<ListBody>(failures ? std::vector<std::string>{"good", "bad"}
                                                        : std::vector<std::string>{"good"});
        body->notice = notice.toStdString();
        QPointer<ProgressWindow> window = start(body, settings(failures ? 2 : 1));
        ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
        ASSERT_NE(window->notice_label, nullptr);
        test::wait_until(
            [&] { return window->close_button->geometry().top() > window->notice_label->y(); });
        EXPECT_EQ(window->status_label->text(), failures ? "Done: 1 of 2 failed" : "All done!");
        EXPECT_EQ(window->notice_label->text(), notice);
        EXPECT_TRUE(window->notice_label->isVisible());
        // Wrapped to the window's width and not cut: every line of it has room.
        const QRect shown = window->notice_label->geometry();
        EXPECT_GE(shown.left(), 0);
        EXPECT_LE(shown.right(), window->width());
        EXPECT_GE(shown.height(), window->notice_label->heightForWidth(shown.width()));
        EXPECT_GT(shown.top(), window->progress_bar->geometry().bottom());
        const QWidget* below = window->close_button;
        if (failures) {
            ASSERT_NE(window->failure_list, nullptr);
            below = window->failure_list;
        }
        EXPECT_LT(shown.bottom(), below->geometry().top());
        EXPECT_LE(window->close_button->geometry().bottom(), window->height());
        EXPECT_EQ(window->width(), 400);
        window->close();
        ASSERT_TRUE(test::wait_until([&] { return window.isNull(); }));
    }
}

// A second notice (the log's warning after the restart notice) joins the first in the one
// notice line, and the window grows so that all of it stays in view.
TEST_F(ProgressWindowTest, ASecondNoticeJoinsTheFirstInView) {
    const QString notice = QStringLiteral(
        "Restart Windows to finish installing: a-rather-long-installer-name.exe, "
        "another-installer-with-a-long-name.msi, third.exe");
    const QString warnings[] = {
        QStringLiteral("Error writing the log: C:\\Setup\\setup-installers.log is a link or "
                       "junction"),
        // A path longer than the line is wide, with no space or hyphen to wrap at.
        QStringLiteral("Error writing the log: C:\\Users\\Administrator\\AppData\\Local\\"
                       "Temp\\Downloads\\NewOfficeComputers\\SetupInstallers.log exists and "
                       "is not a regular file"),
    };
    for (const bool resizable : {false, true}) {
        for (const QString& warning : warnings) {
            SCOPED_TRACE((resizable ? "resizable: " : "fixed size: ") + warning.toStdString());
            QPointer<ProgressWindow> window = new ProgressWindow(settings(1, resizable), &owner);
            window->show();
            window->show_notice(notice);
            const int with_one = window->height();
            window->show_notice(warning);
            window->finish();

            const QList<QLabel*> labels = window->findChildren<QLabel*>();
            QList<QLabel*> notices;
            for (QLabel* label : labels)
                if (label->accessibleName() == "Notice")
                    notices.append(label);
            ASSERT_EQ(notices.size(), 1);
            const QLabel* label = notices.front();
            // The breaks a long path may wrap at are invisible.
            EXPECT_EQ(QString(label->text()).remove(QChar(0x200B)), notice + "\n" + warning);
            EXPECT_TRUE(label->isVisible());
            test::wait_until([&] {
                return window->close_button->geometry().top() > label->geometry().bottom();
            });
            // Every wrapped line has room in the label, and the label in the window. (Measured
            // unaligned: centring rounds.)
            const QRect shown = label->geometry();
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, shown.width(), 100000), Qt::TextWordWrap, label->text());
            EXPECT_LE(needed.width(), shown.width());
            EXPECT_LE(needed.height(), shown.height());
            EXPECT_GE(shown.left(), 0);
            EXPECT_LE(shown.right(), window->width());
            EXPECT_GT(shown.top(), window->progress_bar->geometry().bottom());
            EXPECT_LT(shown.bottom(), window->close_button->geometry().top());
            EXPECT_LE(window->close_button->geometry().bottom(), window->height());
            EXPECT_GT(window->height(), with_one);
            EXPECT_EQ(window->width(), 400);
            EXPECT_EQ(window->minimumSize() == window->maximumSize(), !resizable);
            window->close();
            ASSERT_TRUE(test::wait_until([&] { return window.isNull(); }));
        }
    }
}

// Wherever its owner is on the screen, a job window opens on the screen, clear of the part of
// the owner that is to stay in view, and clear of all of it when there is room beside it.
TEST_F(ProgressWindowTest, OpensOnTheScreenClearOfWhatItsOwnerKeepsInView) {
    const QRect screen = owner.screen()->availableGeometry();
    const QSize margins = owner.frameGeometry().size() - owner.size();
    const QSize filling = screen.size() - margins;
    const QSize small(300, 200);
    const QRect at_bottom(0, 150, 300, 50);
    const int right = screen.x() + screen.width() - small.width() - margins.width();
    const int bottom = screen.y() + screen.height() - small.height() - margins.height();
    const struct {
        const char* what;
        QPoint at;  // the owner's frame
        QSize size;
        QRect kept;  // in the owner
    } places[] = {
        {"top left", screen.topLeft(), small, at_bottom},
        {"top right", {right, screen.y()}, small, at_bottom},
        {"bottom left", {screen.x(), bottom}, small, at_bottom},
        {"filling the screen, keeping its top",
         screen.topLeft(),
         filling,
         {0, 0, filling.width(), 50}},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        owner.resize(place.size);
        owner.move(place.at);
        ASSERT_TRUE(test::wait_until([&] {
            return owner.frameGeometry().topLeft() == place.at && owner.size() == place.size;
        }));
        QWidget buttons(&owner);
        buttons.setGeometry(place.kept);
        ++jobs_started;
        QPointer<ProgressWindow> window = start_job(
            settings(1), std::make_shared<ListBody>(std::vector<std::string>{"a"}), &owner,
            [this] { ++jobs_done; }, nullptr, &buttons);
        ASSERT_TRUE(test::wait_until([&] { return window->close_button != nullptr; }));
        const QRect frame = window->frameGeometry();
        const QRect kept(buttons.mapToGlobal(QPoint(0, 0)), buttons.size());
        EXPECT_FALSE(frame.intersects(kept)) << "frame " << frame.x() << "," << frame.y();
        if (screen.width() >= owner.frameGeometry().width() + frame.width()) {
            EXPECT_FALSE(frame.intersects(owner.frameGeometry()));
        }
        if (screen.width() >= frame.width() && screen.height() >= frame.height())
            EXPECT_TRUE(screen.contains(frame));
        else
            EXPECT_TRUE(screen.contains(frame.topLeft()));
        window->close();
        ASSERT_TRUE(test::wait_until([&] { return window.isNull(); }));
    }
}

TEST_F(ProgressWindowTest, CloseClosesOnlyItsOwnWindow) {
    QPointer<ProgressWindow> first =
        start(std::make_shared<ListBody>(std::vector<std::string>{"a"}), settings(1));
    QPointer<ProgressWindow> second =
        start(std::make_shared<ListBody>(std::vector<std::string>{"b", "c"}), settings(2, true));
    ASSERT_TRUE(test::wait_until([&] { return first->close_button && second->close_button; }));
    EXPECT_EQ(first->status_label->text(), "All done!");
    EXPECT_EQ(second->progress_bar->value(), 2);

    QTest::mouseClick(first->close_button, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return first.isNull(); }));
    EXPECT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(owner.isVisible());
}

TEST_F(ProgressWindowTest, TwoJobsRunAtOnceEachInItsOwnWindow) {
    std::atomic<int> running{0};
    std::atomic<bool> both_seen{false};
    auto overlap = [&](std::size_t, Progress&) {
        ++running;
        // Each job waits until the other one is inside an item too.
        for (int i = 0; i < 5000 && running < 2 && !both_seen; ++i)
            std::this_thread::sleep_for(1ms);
        if (running == 2)
            both_seen = true;
        std::this_thread::sleep_for(5ms);
        --running;
    };
    auto first_body = std::make_shared<ListBody>(std::vector<std::string>{"a"});
    auto second_body = std::make_shared<ListBody>(std::vector<std::string>{"b"});
    first_body->on_process = overlap;
    second_body->on_process = overlap;
    QPointer<ProgressWindow> first = start(first_body, settings(1));
    QPointer<ProgressWindow> second = start(second_body, settings(1));
    EXPECT_NE(first.data(), second.data());
    ASSERT_TRUE(test::wait_until([&] { return first->close_button && second->close_button; }));
    EXPECT_TRUE(both_seen);
}

TEST_F(ProgressWindowTest, ClosingTheWindowMidJobCancelsIt) {
    auto body = std::make_shared<ListBody>(std::vector<std::string>{"a", "b", "c"});
    std::atomic<bool> release{false};
    std::atomic<int> processed{0};
    std::atomic<bool> saw_cancel{false};
    body->on_process = [&](std::size_t, Progress& progress) {
        ++processed;
        while (!release)
            std::this_thread::sleep_for(1ms);
        saw_cancel = progress.cancelled();
    };
    QPointer<ProgressWindow> window = start(body, settings(3));
    ASSERT_TRUE(test::wait_until([&] { return processed == 1; }));
    window->close();
    EXPECT_TRUE(test::wait_until([&] { return window.isNull(); }));  // closed and gone
    release = true;
    ASSERT_TRUE(test::wait_until([&] { return jobs_done == 1; }));
    EXPECT_EQ(processed, 1);
    EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace si
