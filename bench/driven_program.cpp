// The program itself (run_program, its main window, its progress windows and hand-off to
// the UI thread), with a driver that presses its buttons the way a user does and reports
// what one press cost. The benchmarks copy it into a folder of their own with a catalogue
// in data/ beside it, as the program is shipped.
//
// The environment says what to press:
//   SI_BENCH_DRIVE=download   "Add Main", then "Download Selected"
//   SI_BENCH_DRIVE=run        "Run Installers" (enabled first, as after a download)
//   SI_BENCH_CA=FILE          the CA file downloads trust (the benchmark's own certificate)
// Once the job's window shows "Close", it prints one line and the program ends:
//   bench-result SECONDS IDLE_KIB PEAK_KIB GAP_P99_MS GAP_MAX_MS STATUS
// SECONDS from the press to the "Close" button, IDLE_KIB the resident memory with the main
// window shown and idle, PEAK_KIB the highest resident memory from the press to the end, and
// the 99th percentile and the largest gap between the ticks of a 2 ms timer on the UI thread
// from the press to the end.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/progress_window.h"
#include "window/main_window.h"
#include "window/program.h"
#include "window/state.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Sets the peak resident memory back to what is resident now.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class Driver : public QObject {
  public:
    explicit Driver(std::string action) : action_(std::move(action)) {
        qApp->installEventFilter(this);
        QTimer::singleShot(0, this, [this] { wait_for_window(); });
    }

  protected:
    // The "Close" button is the last child a progress window gets (others, its native window
    // say, come before the job ends).
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded && pressed_.isValid() && !reported_) {
            if (auto* window = qobject_cast<si::ProgressWindow*>(watched)) {
                last_child_seconds_ = double(pressed_.nsecsElapsed()) / 1e9;
                QTimer::singleShot(0, this, [this, window] { report(window); });
            }
        }
        return false;
    }

  private:
    void wait_for_window() {
        if (!si::main || !si::main->windowHandle() || !si::main->windowHandle()->isExposed()) {
            QTimer::singleShot(5, this, [this] { wait_for_window(); });
            return;
        }
        // Let the window settle (first paints, fonts) before taking its idle memory.
        QTimer::singleShot(300, this, [this] { press(); });
    }

    void press() {
        idle_kib_ = status_kib("VmRSS");
        reset_peak();
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(2);
        connect(&ticker_, &QTimer::timeout, this, [this] {
            const qint64 now = pressed_.nsecsElapsed();
            gaps_ms_.push_back(double(now - last_tick_ns_) / 1e6);
            last_tick_ns_ = now;
        });
        ticker_.start();
        if (action_ == "download") {
            si::main->mainButton->click();
            pressed_.start();
            si::main->downloadButton->click();
        } else if (action_ == "run") {
            si::set_state(std::nullopt, si::ButtonState::normal);
            pressed_.start();
            si::main->installButton->click();
        } else {
            std::fprintf(stderr, "SI_BENCH_DRIVE must be download or run\n");
            QCoreApplication::exit(2);
        }
    }

    void report(si::ProgressWindow* window) {
        if (!window->close_button || reported_)
            return;
        reported_ = true;
        ticker_.stop();
        std::sort(gaps_ms_.begin(), gaps_ms_.end());
        const auto rank = [&](double fraction) {
            if (gaps_ms_.empty())
                return 0.0;
            const auto at = static_cast<std::size_t>(std::ceil(fraction * gaps_ms_.size()));
            return gaps_ms_[std::clamp<std::size_t>(at, 1, gaps_ms_.size()) - 1];
        };
        std::printf("bench-result %.6f %ld %ld %.3f %.3f %s\n", last_child_seconds_, idle_kib_,
                    status_kib("VmHWM"), rank(0.99), rank(1.0),
                    window->status_label->text().toStdString().c_str());
        QCoreApplication::exit(0);
    }

    std::string action_;
    QElapsedTimer pressed_;
    QTimer ticker_;
    qint64 last_tick_ns_ = 0;
    std::vector<double> gaps_ms_;
    double last_child_seconds_ = 0;
    bool reported_ = false;
    long idle_kib_ = 0;
};

void start_driver() {
    if (const char* ca = std::getenv("SI_BENCH_CA"))
        si::fetch_options.ca_file = ca;
    const char* action = std::getenv("SI_BENCH_DRIVE");
    new Driver(action ? action : "");
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_driver)

int main(int argc, char** argv) {
    si::run_program(argc, argv);
}
