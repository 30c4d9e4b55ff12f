#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/progress.h"

namespace si::test {

// A progress window that records what it would show, one line an event: a status as its
// text, an item as "<status> bar=<value>", each failure shown at the end as
// "[failed] <status>", a notice as "[notice] <text>", a warning as "[warning] <text>", the
// "Close" button as "[Close]"; lines for the log only go to records(). Setting
// `cancelled_` plays the user closing the window.
class RecordingProgress : public Progress {
  public:
    void set_status(const std::string& text) override { add(text); }
    void show_item(const std::string& status, int value) override {
        add(status + " bar=" + std::to_string(value));
    }
    // Each failure as "[failed] <status>".
    void show_failures(const std::vector<std::string>& failures) override {
        for (const std::string& failure : failures)
            add("[failed] " + failure);
    }
    void show_notice(const std::string& text) override { add("[notice] " + text); }
    void finish() override { add("[Close]"); }
    bool cancelled() const override { return cancelled_; }

    void show_warning(const std::string& text) override { add("[warning] " + text); }
    // Lines for the log only, kept apart from what is shown.
    void record(const std::string& line) override {
        std::lock_guard lock(mutex_);
        records_.push_back(line);
    }

    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

    std::atomic<bool> cancelled_{false};

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> records_;
};

}  // namespace si::test
