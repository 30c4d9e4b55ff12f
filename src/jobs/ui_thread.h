#pragma once

#include <functional>

namespace si {

// Runs `change` on the UI thread and returns once it has been applied; the paints it asks
// for are made after that, while the caller goes on. Called on the UI thread itself, it runs
// `change` at once. Needs a QApplication whose event loop is running (or will run) to serve
// calls from other threads.
void on_ui_thread(const std::function<void()>& change);

// As on_ui_thread(change), and runs `meanwhile` on the calling thread while the UI thread
// applies `change`; returns once both are done.
void on_ui_thread(const std::function<void()>& change, const std::function<void()>& meanwhile);

}  // namespace si
