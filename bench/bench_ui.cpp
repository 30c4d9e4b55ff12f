// UI responsiveness during a download: a real progress window (start_job with the download
// job, on the desktop bench/run.sh gives it) fetches many small files and then large ones over
// loopback at full speed, while a 2 ms timer on the UI thread records the gaps between its
// ticks. The reference is the same timer with nothing else running.
//
//   bench_ui [--smoke] [--runs N]

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "download_set.h"
#include "file_server.h"
#include "jobs/progress_window.h"

namespace fs = std::filesystem;
using namespace si;
using namespace si::bench;

namespace {

constexpr int tick_ms = 2;

// Runs the event loop with the timer until `done` says so (checked at every tick), adding
// the gaps between ticks, in milliseconds, to `gaps`.
void record_ticks(std::vector<double>& gaps, const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(tick_ms);
    QElapsedTimer clock;
    qint64 last = -1;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            gaps.push_back(double(now - last) / 1e6);
        last = now;
        if (done())
            loop.quit();
    });
    clock.start();
    timer.start();
    loop.exec();
}

std::string ms(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    return guarded_main("bench_ui", [&] {
        const Options options = parse_options(argc, argv);
        ScratchDir scratch("ui");
        const fs::path served = scratch.path() / "serve";
        const FileSet small = FileSet::make(served, "small", options.smoke ? 20 : 500, 4096);
        const FileSet large = FileSet::make(served, "large", options.smoke ? 1 : 2,
                                            options.smoke ? 1 << 20 : std::uint64_t(256) << 20);
        // Before the application object, which may start threads: the server forks.
        const FileServer server(served);

        FileSet both = small;
        both.names.insert(both.names.end(), large.names.begin(), large.names.end());
        const Catalogue catalogue =
            Catalogue::parse(both.catalogue_json(server.url("")), "benchmark catalogue");

        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        QWidget owner;
        owner.show();

        std::vector<double> busy;
        std::vector<double> idle;
        double busy_seconds = 0;
        for (int round = 0; round < options.runs; ++round) {
            const fs::path out = scratch.fresh("out");
            auto job = main_category_job(catalogue, out);
            const std::size_t items = job->item_count();
            QPointer<ProgressWindow> window =
                start_job(DownloadJob::window_settings(items), job, &owner);
            busy_seconds += time_seconds([&] {
                record_ticks(busy, [&] { return !window || window->close_button != nullptr; });
            });
            if (!window || window->status_label->text() != "Download complete!")
                throw BenchError("the download did not complete: " +
                                 (window ? window->status_label->text().toStdString()
                                         : std::string("its window went")));
            window->close();
            QApplication::processEvents();
            small.check_copy(out, round == 0, large.names.size(), large.size * large.names.size());
            large.check_copy(out, round == 0, small.names.size(), small.size * small.names.size());
        }
        // As long again with nothing but the timer.
        QElapsedTimer idle_clock;
        idle_clock.start();
        record_ticks(idle, [&] { return idle_clock.elapsed() >= busy_seconds * 1000; });

        const double p99 = percentile(busy, 0.99);
        print_row({"UI timer gap p50 during a download (" + std::to_string(both.names.size()) +
                       " files) vs idle",
                   ms(percentile(busy, 0.5)), ms(percentile(idle, 0.5)), "-", "-", false, true});
        print_row({"UI timer gap p99 during a download vs idle", ms(p99),
                   ms(percentile(idle, 0.99)), "-", "<= 20 ms", p99 <= 20});
        print_row({"UI timer gap max during a download vs idle", ms(percentile(busy, 1.0)),
                   ms(percentile(idle, 1.0)), "-", "-", false, true});
    });
}
