#include "jobs/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace si {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Set once the UI thread is done with a change: after running it, or when the call is
// dropped without running (the application going), so a job thread never waits for a call
// that will not come.
class Completion {
  public:
    void signal() {
        {
            std::lock_guard lock(mutex_);
            done_.store(true, std::memory_order_release);
        }
        woken_.notify_one();
    }

    void wait() {
        // The UI thread mostly applies a change within microseconds of taking it up, so a
        // short spin often spares the job thread falling asleep and being woken again; a
        // change that takes longer is waited for asleep.
        const auto spin_until = Clock::now() + 50us;
        do {
            for (int i = 0; i < 64; ++i) {
                if (done_.load(std::memory_order_acquire))
                    return;
                relax();
            }
        } while (Clock::now() < spin_until);
        // A mutex and condition variable rather than std::atomic::wait: where the system has
        // no futex (Windows with GCC 12's libstdc++) that wait can miss its wake-up and sleep
        // for ever.
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return done_.load(std::memory_order_acquire); });
    }

  private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// Signals when the last copy of the queued call goes, whether it ran or not; keeps the
// completion alive until it has signalled.
class Signaller {
  public:
    explicit Signaller(std::shared_ptr<Completion> completion)
        : completion_(std::move(completion)) {}
    ~Signaller() { completion_->signal(); }
    Signaller(const Signaller&) = delete;
    Signaller& operator=(const Signaller&) = delete;

  private:
    std::shared_ptr<Completion> completion_;
};

// Once a job thread has been let go, the paints its change asked for are made at once: the
// job's next step then runs while the window paints, instead of after it.
void paint_after_change() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

// A change the UI thread takes straight from the job thread, without an event.
struct Handed {
    const std::function<void()>* change = nullptr;
    std::shared_ptr<Completion> completion;

    explicit operator bool() const { return change != nullptr; }
};

// Waking a sleeping UI thread costs tens of microseconds, more than applying a change does.
// So while changes come quickly, one after another, the UI thread stays in a lane with the job
// threads for a moment after each, awake: a job of many quick items then hands its changes
// over without an event or a wake-up each. Changes that come further apart are taken up by the
// event loop as usual, without any waiting. The UI thread leaves the lane as soon as no change
// comes for that moment, and after a few milliseconds at the latest, so painting, timers and
// input are served as before. Leaving while changes still come, it keeps the lane open and
// comes back to it straight from the event loop, once that has served what was waiting: the
// job's next change waits in the lane meanwhile, and the UI thread never falls asleep between
// the two. (A change from the lane therefore must not wait for another job thread itself; no
// change does: each only updates a window.)
class Lane {
  public:
    // Job thread: hands `change` over when the UI thread is in the lane.
    bool offer(const std::function<void()>& change, const std::shared_ptr<Completion>& done) {
        std::lock_guard lock(mutex_);
        if (!open_ || handed_.change)
            return false;
        handed_ = {&change, done};
        ready_.store(true, std::memory_order_release);
        return true;
    }

    // UI thread, after running a change from the event loop: runs the changes that follow it
    // closely.
    void serve() {
        const auto now = Clock::now();
        const bool quick = now - last_change_ < quiet_gap;
        last_change_ = now;
        // A lane left open is served by the call already on its way back to it.
        if (!quick || coming_back_)
            return;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        stay();
    }

  private:
    // Changes closer together than this are waited for; the UI thread stays this long at most.
    static constexpr auto quiet_gap = 1ms;
    static constexpr auto longest_stay = 4ms;

    // Runs the changes handed over until none comes in time, or the stay is over while they
    // still come; the lane is then left open, and the event loop brings the UI thread back.
    void stay() {
        const auto give_up = Clock::now() + longest_stay;
        for (;;) {
            wait_for_change(std::min(last_change_ + quiet_gap, give_up));
            std::unique_lock lock(mutex_);
            if (Handed next = std::exchange(handed_, {})) {
                ready_.store(false, std::memory_order_relaxed);
                lock.unlock();
                (*next.change)();
                next.completion->signal();
                paint_after_change();
                last_change_ = Clock::now();
                if (last_change_ < give_up)
                    continue;
            } else if (Clock::now() - last_change_ >= quiet_gap) {
                open_ = false;
                return;
            }
            break;
        }
        come_back();
    }

    void wait_for_change(Clock::time_point until) {
        for (int round = 0; !ready_.load(std::memory_order_acquire); ++round) {
            relax();
            if (round % 64 == 63) {
                if (Clock::now() >= until)
                    return;
                // Another thread that wants this core (the job's own server, say) gets it.
                std::this_thread::yield();
            }
        }
    }

    // Closes the lane when the call that would come back to it goes unrun (the application
    // ending), and lets a change waiting there go as a dropped call does.
    class Return {
      public:
        explicit Return(Lane& lane) : lane_(lane) {}
        ~Return() {
            if (!ran_) {
                lane_.coming_back_ = false;
                lane_.close();
            }
        }
        Return(const Return&) = delete;
        Return& operator=(const Return&) = delete;
        void run() {
            ran_ = true;
            lane_.coming_back_ = false;
            lane_.stay();
        }

      private:
        Lane& lane_;
        bool ran_ = false;
    };

    // Comes back to the open lane from the event loop, after what is waiting there.
    void come_back() {
        coming_back_ = true;
        auto back = std::make_shared<Return>(*this);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [back = std::move(back)] { back->run(); },
            Qt::QueuedConnection);
    }

    void close() {
        Handed left;
        {
            std::lock_guard lock(mutex_);
            open_ = false;
            left = std::exchange(handed_, {});
            ready_.store(false, std::memory_order_relaxed);
        }
        if (left)
            left.completion->signal();
    }

    std::mutex mutex_;
    bool open_ = false;
    Handed handed_;
    std::atomic<bool> ready_{false};
    Clock::time_point last_change_;  // UI thread only
    bool coming_back_ = false;       // UI thread only: a call back to the lane is queued
};

// Never destroyed: job threads may still hand changes over while the program ends.
Lane& lane() {
    static Lane* const instance = new Lane;
    return *instance;
}

}  // namespace

void on_ui_thread(const std::function<void()>& change) {
    on_ui_thread(change, [] {});
}

void on_ui_thread(const std::function<void()>& change, const std::function<void()>& meanwhile) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        change();
        meanwhile();
        return;
    }
    auto completion = std::make_shared<Completion>();
    if (!lane().offer(change, completion)) {
        // The application object lives until the program ends, so it is always there to take
        // the call, whatever became of the window the change is meant for.
        auto signaller = std::make_shared<Signaller>(completion);
        QMetaObject::invokeMethod(
            app,
            [&change, signaller = std::move(signaller)]() mutable {
                change();
                signaller.reset();
                paint_after_change();
                lane().serve();
            },
            Qt::QueuedConnection);
    }
    // The UI thread holds `change` until it signals, so the wait comes whatever `meanwhile`
    // does.
    try {
        meanwhile();
    } catch (...) {
        completion->wait();
        throw;
    }
    completion->wait();
}

}  // namespace si
