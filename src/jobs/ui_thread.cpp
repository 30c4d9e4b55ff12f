#include "jobs/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace si {
namespace {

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
        using clock = std::chrono::steady_clock;
        const auto spin_until = clock::now() + std::chrono::microseconds(50);
        do {
            for (int i = 0; i < 64; ++i) {
                if (done_.load(std::memory_order_acquire))
                    return;
                relax();
            }
        } while (clock::now() < spin_until);
        // A mutex and condition variable rather than std::atomic::wait: where the system has
        // no futex (Windows with GCC 12's libstdc++) that wait can miss its wake-up and sleep
        // for ever.
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return done_.load(std::memory_order_acquire); });
    }

  private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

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

}  // namespace

void on_ui_thread(const std::function<void()>& change) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        change();
        return;
    }
    // The application object lives until the program ends, so it is always there to take
    // the call, whatever became of the window the change is meant for.
    auto completion = std::make_shared<Completion>();
    auto signaller = std::make_shared<Signaller>(completion);
    QMetaObject::invokeMethod(
        app, [&change, signaller = std::move(signaller)] { change(); }, Qt::QueuedConnection);
    completion->wait();
}

}  // namespace si
