// What the job windows put on a real screen: an X server with a window manager
// (tests/desktop/run.sh), read back from the server rather than from the widgets, so a change
// that Qt has applied but never painted, or painted but never put on the screen, shows.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QPointer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "jobs/progress_window.h"
#include "qt_wait.h"

namespace si {
namespace {

using namespace std::chrono_literals;

// The X server's own picture of a window, over a connection of its own.
class Screen {
  public:
    Screen() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~Screen() { xcb_disconnect(connection_); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    // What the screen shows inside `window` (a null image while it is not on the screen).
    QImage capture(const QWidget& window) {
        const QWindow* handle = window.windowHandle();
        if (!handle)
            return {};
        const auto id = static_cast<xcb_window_t>(handle->winId());
        const QSize size = window.size() * window.devicePixelRatio();
        const xcb_get_image_cookie_t cookie =
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0, 0,
                          static_cast<std::uint16_t>(size.width()),
                          static_cast<std::uint16_t>(size.height()), ~0u);
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(connection_, cookie, nullptr), &std::free);
        // 24-bit depth comes as 32 bits a pixel, in the server's byte order (little-endian
        // here), which is QImage's RGB32 once the unused byte is set.
        if (!reply || reply->depth != 24 ||
            xcb_get_image_data_length(reply.get()) != size.width() * size.height() * 4)
            return {};
        QImage image(xcb_get_image_data(reply.get()), size.width(), size.height(),
                     QImage::Format_RGB32);
        image = image.copy();
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] |= 0xFF000000u;
        }
        return image;
    }

    // The window's frame on the screen: the window manager's frame around it, or the window
    // itself while it has none.
    QRect frame(const QWidget& window) {
        const QWindow* handle = window.windowHandle();
        if (!handle)
            return {};
        auto id = static_cast<xcb_window_t>(handle->winId());
        for (;;) {
            std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, id), nullptr),
                &std::free);
            if (!tree)
                return {};
            if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
                break;
            id = tree->parent;
        }
        // A child of the root window: its position is on the screen.
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr),
            &std::free);
        if (!geometry)
            return {};
        const int border = 2 * geometry->border_width;
        return {geometry->x, geometry->y, geometry->width + border, geometry->height + border};
    }

    QRect root() {
        const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        return {0, 0, first->width_in_pixels, first->height_in_pixels};
    }

  private:
    xcb_connection_t* connection_;
};

// What the widget itself says it looks like now, rendered apart from the screen.
QImage rendered(QWidget& window) {
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool on_screen(Screen& screen, QWidget& window) {
    const QImage shown = screen.capture(window);
    return !shown.isNull() && shown == rendered(window);
}

// A job of `count` items that take no time.
class QuickBody : public JobBody {
  public:
    explicit QuickBody(std::size_t count) : count_(count) {}

    std::size_t item_count() const override { return count_; }
    std::string item_status(std::size_t i) const override {
        return item_text("Working on", "item" + std::to_string(i + 1), i + 1, count_);
    }
    void process(std::size_t i, Progress&) override {
        if (on_process)
            on_process(i);
    }
    std::string failure_status(std::size_t, std::string_view reason) const override {
        return std::string(reason);
    }
    std::string setup_failure_status(std::string_view reason) const override {
        return std::string(reason);
    }
    std::string final_status() const override { return "All done!"; }
    std::string final_status_with_failures(std::size_t, std::size_t) const override {
        return "Some failed";
    }

    std::function<void(std::size_t)> on_process;

  private:
    std::size_t count_;
};

class ScreenTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!screen.connected())
            GTEST_SKIP() << "no X display";
        owner.resize(300, 200);
        owner.show();
        ASSERT_TRUE(test::wait_until([&] { return on_screen(screen, owner); }, 10000));
    }

    Screen screen;
    QWidget owner;
};

// How long a test waits before it calls something missing from the screen: far longer than
// any frame on a loaded machine, far shorter than "never".
constexpr int screen_timeout_ms = 3000;

// Jobs quicker than the window manager maps their window, and quicker than a frame: each must
// still put its final state (the final status and "Close") on the screen once it has ended.
TEST_F(ScreenTest, EveryQuickJobShowsItsEndOnTheScreen) {
    const struct {
        std::size_t items;
        int jobs;
    } cases[] = {{1, 15}, {4, 15}, {1000, 10}};
    for (const auto& c : cases) {
        int unseen = 0;
        for (int job = 0; job < c.jobs; ++job) {
            auto body = std::make_shared<QuickBody>(c.items);
            std::atomic<bool> ended{false};
            QPointer<ProgressWindow> window =
                start_job({"Quick Job", job % 2 == 1, "Getting ready...", int(c.items)}, body,
                          &owner, [&] { ended = true; });
            ASSERT_TRUE(test::wait_until([&] { return ended && window->close_button; }));
            ASSERT_EQ(window->status_label->text(), "All done!");
            if (!test::wait_until([&] { return on_screen(screen, *window); }, screen_timeout_ms))
                ++unseen;
            window->close();
            test::wait_until([&] { return window.isNull(); });
        }
        EXPECT_EQ(unseen, 0) << unseen << " of " << c.jobs << " jobs of " << c.items
                             << " items never showed their end on the screen";
    }
}

// While an item is worked on, the screen shows its status and bar, however quickly the items
// before it went.
TEST_F(ScreenTest, TheScreenShowsTheItemBeingWorkedOn) {
    constexpr std::size_t count = 40;
    constexpr std::size_t checked[] = {1, 2, 20, 40};
    auto body = std::make_shared<QuickBody>(count);
    std::atomic<int> waiting{0};  // the item (1-based) that waits to be seen, or 0
    std::atomic<bool> seen{false};
    body->on_process = [&](std::size_t i) {
        if (std::find(std::begin(checked), std::end(checked), i + 1) == std::end(checked))
            return;
        seen = false;
        waiting = int(i + 1);
        const auto until = std::chrono::steady_clock::now() + 2 * 1ms * screen_timeout_ms;
        while (!seen && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        waiting = 0;
    };
    std::atomic<bool> ended{false};
    QPointer<ProgressWindow> window = start_job({"Quick Job", false, "Getting ready...", count},
                                                body, &owner, [&] { ended = true; });
    std::vector<int> seen_items;
    ASSERT_TRUE(test::wait_until([&] {
        const int item = waiting;
        if (item != 0 && !seen && on_screen(screen, *window) &&
            window->status_label->text() ==
                QString::fromStdString(body->item_status(std::size_t(item - 1)))) {
            seen_items.push_back(item);
            seen = true;
        }
        return ended.load();
    }));
    EXPECT_EQ(seen_items, (std::vector<int>{1, 2, 20, 40}));
    window->close();
}

// A job window goes beside its owner when the screen has room, and the window manager leaves
// it there, frame and all: right of the owner, or left of it at the screen's right edge.
TEST_F(ScreenTest, AJobWindowOpensBesideItsOwnerFrameAndAll) {
    const QRect desktop = screen.root();
    const struct {
        const char* what;
        bool at_right_edge;
    } cases[] = {{"where the window manager put the owner", false},
                 {"the owner at the screen's right edge", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.at_right_edge) {
            const QPoint edge(desktop.width() - screen.frame(owner).width(), 100);
            owner.move(edge);
            ASSERT_TRUE(test::wait_until([&] { return screen.frame(owner).topLeft() == edge; },
                                         screen_timeout_ms));
        }
        const QRect owner_frame = screen.frame(owner);
        ASSERT_GT(owner_frame.height(), owner.height()) << "the owner has no title bar";

        std::atomic<bool> ended{false};
        QPointer<ProgressWindow> window =
            start_job({"Quick Job", false, "Getting ready...", 1}, std::make_shared<QuickBody>(1),
                      &owner, [&] { ended = true; });
        ASSERT_TRUE(test::wait_until([&] { return ended && on_screen(screen, *window); }));
        // The window manager may still be moving it when it first shows.
        const auto beside = [&] {
            const QRect frame = screen.frame(*window);
            const int x = c.at_right_edge ? owner_frame.x() - frame.width()
                                          : owner_frame.x() + owner_frame.width();
            return frame.height() > window->height() &&
                   frame.topLeft() == QPoint(x, owner_frame.y());
        };
        test::wait_until(beside, screen_timeout_ms);
        const QRect frame = screen.frame(*window);
        EXPECT_TRUE(beside()) << "owner " << owner_frame.x() << "," << owner_frame.y() << " "
                              << owner_frame.width() << "x" << owner_frame.height()
                              << ", job window " << frame.x() << "," << frame.y() << " "
                              << frame.width() << "x" << frame.height();
        EXPECT_FALSE(frame.intersects(owner_frame));
        EXPECT_TRUE(desktop.contains(frame));
        window->close();
        test::wait_until([&] { return window.isNull(); });
    }
}

}  // namespace
}  // namespace si
