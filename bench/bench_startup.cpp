// Start-up of the program as shipped (build-bench/setup-installers with its catalogue),
// from spawning it to the X server mapping its window, against a bare Qt window built in
// bench/ (bare_window.cpp), in alternating rounds; and the resident memory of each once its
// window has been up for a while. The same bare window with libcurl and libarchive (and the
// libraries they bring) loaded at start shows what share of the difference those take.
// Needs an X display (bench/run.sh runs it on a desktop of its own).
//
//   bench_startup [--smoke] [--runs N]

#include <fcntl.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "platform/posix/spawn.h"

extern char** environ;

using namespace si::bench;
namespace posix = si::platform::posix;

namespace {

struct XcbCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Watches the X server for top-level windows being mapped.
class MapWatcher {
  public:
    MapWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_.get()))
            throw BenchError("cannot connect to the X display (is DISPLAY set?)");
        const xcb_screen_t* screen =
            xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_.get());
    }

    // Drops what has been seen so far.
    void clear() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get()))
            std::free(event);
    }

    // Waits for the next top-level window that is mapped; false after `timeout_ms`.
    bool wait_for_map(int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
                const bool mapped =
                    (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                    !reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect;
                std::free(event);
                if (mapped)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(connection_.get()))
                return false;
            pollfd fd{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

  private:
    std::unique_ptr<xcb_connection_t, XcbCloser> connection_;
};

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    throw BenchError("no VmRSS for process " + std::to_string(pid));
}

struct Start {
    double seconds;
    long idle_kib;
};

// Spawns `program` on the xcb platform, times it to its window being mapped, lets it idle
// and takes its resident memory, then ends it.
Start time_start(MapWatcher& watcher, const std::string& program) {
    posix::FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("QT_QPA_PLATFORM="))
            env_text.emplace_back(*e);
    }
    env_text.emplace_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> env;
    for (auto& entry : env_text)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    watcher.clear();
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    if (const int rc = posix_spawn(&pid, path.c_str(), &files.actions, nullptr, argv, env.data()))
        throw BenchError("cannot start " + program + ": " + posix::errno_text(rc));
    const bool mapped = watcher.wait_for_map(20000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Start start{seconds, 0};
    if (mapped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        start.idle_kib = rss_kib(pid);
    }
    ::kill(pid, SIGTERM);
    posix::wait_for(pid);
    if (!mapped)
        throw BenchError(program + " mapped no window within 20 s");
    return start;
}

}  // namespace

int main(int argc, char** argv) {
    return guarded_main("bench_startup", [&] {
        const Options options = parse_options(argc, argv);
        MapWatcher watcher;
        const std::vector<std::string> programs{SI_BENCH_PROGRAM, SI_BENCH_BARE_WINDOW,
                                                SI_BENCH_BARE_WINDOW_LINKED};
        std::vector<std::vector<double>> idle_kib(programs.size());
        std::vector<std::function<double()>> contenders;
        for (std::size_t i = 0; i < programs.size(); ++i) {
            // An untimed round first: the page cache then holds the programs and libraries.
            time_start(watcher, programs[i]);
            contenders.push_back([&, i] {
                const Start start = time_start(watcher, programs[i]);
                idle_kib[i].push_back(double(start.idle_kib));
                return start.seconds;
            });
        }
        const auto figures = alternate(options.runs, contenders);
        print_row(time_row("start-up to a mapped window: the program vs a bare Qt window",
                           figures[0], figures[1], 1.5));
        Row linked = time_row(
            "start-up to a mapped window: the program vs the bare window with libcurl and "
            "libarchive loaded",
            figures[0], figures[2], 1.5);
        linked.target.assign(1, '-');
        linked.informational = true;
        print_row(linked);
        for (std::size_t i : {std::size_t(1), std::size_t(2)}) {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%.3f", median(idle_kib[0]) / median(idle_kib[i]));
            print_row({std::string("idle memory with the window up: the program vs the bare "
                                   "window") +
                           (i == 2 ? " with libcurl and libarchive loaded" : ""),
                       spread_text(idle_kib[0], format_mib), spread_text(idle_kib[i], format_mib),
                       ratio, "-", false, true});
        }
    });
}
