#include "jobs/ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "qt_wait.h"

namespace si {
namespace {

// Changes handed over as quickly as threads can: each is applied on the UI thread before its
// call returns, and each thread's come in its own order, however they interleave.
TEST(UiThreadHandOffTest, QuickChangesFromSeveralThreadsAreEachAppliedBeforeTheCallReturns) {
    constexpr int threads = 3;
    constexpr int per_thread = 2000;
    std::vector<std::pair<int, int>> applied;  // UI thread only
    std::atomic<int> wrong_thread{0};
    std::atomic<int> not_yet_applied{0};
    std::atomic<int> done{0};
    std::vector<std::thread> jobs;
    for (int t = 0; t < threads; ++t) {
        jobs.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                bool ran = false;
                on_ui_thread([&] {
                    if (QThread::currentThread() != QCoreApplication::instance()->thread())
                        ++wrong_thread;
                    applied.emplace_back(t, i);
                    ran = true;
                });
                if (!ran)
                    ++not_yet_applied;
            }
            ++done;
        });
    }
    ASSERT_TRUE(test::wait_until([&] { return done == threads; }));
    for (std::thread& job : jobs)
        job.join();

    EXPECT_EQ(wrong_thread, 0);
    EXPECT_EQ(not_yet_applied, 0);
    ASSERT_EQ(applied.size(), std::size_t(threads * per_thread));
    std::vector<int> next(threads, 0);
    for (const auto& [t, i] : applied) {
        ASSERT_EQ(i, next[std::size_t(t)]) << "thread " << t;
        ++next[std::size_t(t)];
    }
}

// Whether `flag` is set within a few seconds.
bool set_soon(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    return flag;
}

// The caller's own work runs while the UI thread applies the change, not before or after it;
// the call returns once both are done, and also when that work fails.
TEST(UiThreadHandOffTest, TheCallersOwnWorkRunsWhileTheChangeIsApplied) {
    std::atomic<bool> change_began{false};
    std::atomic<bool> work_began{false};
    std::atomic<bool> change_saw_work{false};
    std::atomic<bool> work_saw_change{false};
    std::atomic<bool> change_done{false};
    std::atomic<bool> done_when_failure_came{false};
    std::atomic<bool> finished{false};
    std::thread job([&] {
        on_ui_thread(
            [&] {
                change_began = true;
                change_saw_work = set_soon(work_began);
            },
            [&] {
                work_began = true;
                work_saw_change = set_soon(change_began);
            });
        try {
            on_ui_thread(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    change_done = true;
                },
                [] { throw std::runtime_error("no log"); });
        } catch (const std::runtime_error&) {
            done_when_failure_came = change_done.load();
        }
        finished = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return finished.load(); }));
    job.join();
    EXPECT_TRUE(change_saw_work);
    EXPECT_TRUE(work_saw_change);
    EXPECT_TRUE(done_when_failure_came);
}

// A job that hands over change after change never keeps the event loop from the rest of its
// work: a timer set by the first change fires long before the last one.
TEST(UiThreadHandOffTest, TheEventLoopIsServedWhileChangesFlood) {
    constexpr int total = 20000;
    int applied = 0;  // UI thread only
    int applied_when_timer_fired = -1;
    std::atomic<bool> finished{false};
    std::thread flood([&] {
        for (int i = 0; i < total; ++i) {
            on_ui_thread([&] {
                if (++applied == 1)
                    QTimer::singleShot(0, [&] { applied_when_timer_fired = applied; });
            });
        }
        finished = true;
    });
    // The event loop itself, as the program runs it.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished)
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    flood.join();
    EXPECT_EQ(applied, total);
    EXPECT_GE(applied_when_timer_fired, 0);
    EXPECT_LT(applied_when_timer_fired, total);
}

// Calls that go unrun, as when the application ends with events still waiting, never leave a
// job thread waiting for them: neither a queued change nor the UI thread's way back to
// changes that were coming quickly.
TEST(UiThreadHandOffTest, CallsDroppedUnrunReleaseTheirJobThreads) {
    constexpr int total = 20000;
    std::atomic<int> returned{0};
    std::thread flood([&] {
        for (int i = 0; i < total; ++i) {
            on_ui_thread([] {});
            ++returned;
        }
    });
    // The event loop as the program runs it, with whatever waits in it dropped now and then.
    QEventLoop loop;
    QTimer drop;
    QObject::connect(&drop, &QTimer::timeout, &loop, [&] {
        QCoreApplication::removePostedEvents(QCoreApplication::instance());
        if (returned == total)
            loop.quit();
    });
    drop.start(1);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(returned, total);
    if (returned == total)
        flood.join();
    else
        flood.detach();  // stuck for good; the test has failed
}

}  // namespace
}  // namespace si
