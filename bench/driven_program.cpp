// The program itself (run_program, its main window, its progress windows and hand-off to
// the UI thread), with a driver that presses its buttons the way a user does and reports
// what one press cost. The benchmarks copy it into a folder of their own with a catalogue
// in data/ beside it, as the program is shipped, and run it on an X server with a window
// manager (tests/desktop/run.sh).
//
// The environment says what to press:
//   SI_BENCH_DRIVE=download   "Add Main", then "Download Selected"
//   SI_BENCH_DRIVE=run        "Run Installers" (enabled first, as after a download)
//   SI_BENCH_CA=FILE          the CA file downloads trust (the benchmark's own certificate)
// The press comes as soon as the main window is on the screen. Once the job has ended and the
// screen shows the job window as it ended (read back from the X server after each paint of the
// window, and compared with what the window draws), it prints one line and the program ends:
//   bench-result SECONDS IDLE_KIB PEAK_KIB GAP_P99_MS GAP_MAX_MS PAINTED STATUS
// SECONDS from the press to the end on the screen, IDLE_KIB the resident memory with the main
// window shown, PEAK_KIB the highest resident memory from the press to the end, the 99th
// percentile and the largest gap between the ticks of a 2 ms timer on the UI thread from the
// press to the end, and PAINTED 1, or 0 when the end did not reach the screen within 5 s of
// the job's end (SECONDS is then to the job's end).

#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

// Whether the X server shows `window` as the window itself draws it now: its pixels read
// back over a connection of the driver's own.
class ScreenCheck {
  public:
    ScreenCheck() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~ScreenCheck() { xcb_disconnect(connection_); }
    ScreenCheck(const ScreenCheck&) = delete;
    ScreenCheck& operator=(const ScreenCheck&) = delete;

    bool shows(QWidget& window) {
        if (xcb_connection_has_error(connection_) || !window.windowHandle())
            return false;
        const QSize size = window.size() * window.devicePixelRatio();
        const auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          static_cast<xcb_window_t>(window.windowHandle()->winId()),
                                          0, 0, static_cast<std::uint16_t>(size.width()),
                                          static_cast<std::uint16_t>(size.height()), ~0u);
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(connection_, cookie, nullptr), &std::free);
        if (!reply || reply->depth != 24 ||
            xcb_get_image_data_length(reply.get()) != size.width() * size.height() * 4)
            return false;
        const QImage drawn = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (drawn.size() != size)
            return false;
        const auto* shown = reinterpret_cast<const QRgb*>(xcb_get_image_data(reply.get()));
        for (int y = 0; y < size.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                if (((shown[y * size.width() + x] ^ line[x]) & 0xFFFFFFu) != 0)
                    return false;
            }
        }
        return true;
    }

  private:
    xcb_connection_t* connection_;
};

class Driver : public QObject {
  public:
    explicit Driver(std::string action) : action_(std::move(action)) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The main window on the screen: the user presses at once.
        if (event->type() == QEvent::Expose && !pressed_.isValid() && si::main &&
            watched == si::main->windowHandle() && si::main->windowHandle()->isExposed()) {
            QTimer::singleShot(0, this, [this] { press(); });
        }
        // The "Close" button is the last child a progress window gets (others, its native
        // window say, come before the job ends).
        if (event->type() == QEvent::ChildAdded && pressed_.isValid() && !window_) {
            if (auto* window = qobject_cast<si::ProgressWindow*>(watched))
                QTimer::singleShot(0, this, [this, window] { job_ended(window); });
        }
        // Once the job has ended, the screen is looked at after each paint of its window.
        if (event->type() == QEvent::UpdateRequest && window_ && watched == window_)
            QTimer::singleShot(0, this, [this] { look(); });
        return false;
    }

  private:
    void press() {
        if (pressed_.isValid())
            return;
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

    // From the job's end on, the screen is looked at after each paint of the window, and every
    // few milliseconds besides, until it shows the window as it ended. Not at once: the paint
    // that shows the end comes after this, and a look (which draws the window once more to
    // compare) would only delay it.
    void job_ended(si::ProgressWindow* window) {
        if (!window->close_button || window_)
            return;
        window_ = window;
        ended_seconds_ = double(pressed_.nsecsElapsed()) / 1e9;
        ticker_.stop();
        peak_kib_ = status_kib("VmHWM");
        look_.setTimerType(Qt::PreciseTimer);
        look_.setInterval(5);
        connect(&look_, &QTimer::timeout, this, [this] { look(); });
        look_.start();
    }

    void look() {
        if (reported_)
            return;
        const double now = double(pressed_.nsecsElapsed()) / 1e9;
        const bool shown = window_ && window_->close_button->isVisible() && screen_.shows(*window_);
        if (shown)
            report(now, true);
        else if (!window_ || now - ended_seconds_ > 5)
            report(ended_seconds_, false);
    }

    void report(double seconds, bool painted) {
        reported_ = true;
        look_.stop();
        std::sort(gaps_ms_.begin(), gaps_ms_.end());
        const auto rank = [&](double fraction) {
            if (gaps_ms_.empty())
                return 0.0;
            const auto at = static_cast<std::size_t>(std::ceil(fraction * gaps_ms_.size()));
            return gaps_ms_[std::clamp<std::size_t>(at, 1, gaps_ms_.size()) - 1];
        };
        const std::string status =
            window_ ? window_->status_label->text().toStdString() : "(the window went)";
        std::printf("bench-result %.6f %ld %ld %.3f %.3f %d %s\n", seconds, idle_kib_, peak_kib_,
                    rank(0.99), rank(1.0), painted ? 1 : 0, status.c_str());
        QCoreApplication::exit(0);
    }

    std::string action_;
    QElapsedTimer pressed_;
    QTimer ticker_;
    QTimer look_;
    qint64 last_tick_ns_ = 0;
    std::vector<double> gaps_ms_;
    QPointer<si::ProgressWindow> window_;
    double ended_seconds_ = 0;
    bool reported_ = false;
    long idle_kib_ = 0;
    long peak_kib_ = 0;
    ScreenCheck screen_;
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
