#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/progress.h"

namespace si::test {

// A progress window that records what it would show, one line an event: a status as its
// text, an item as "<status> bar=<value>", each failure shown at the end as
// "[failed] <status>", a notice as "[notice] <text>", the "Close" button as "[Close]". Setting
// `cancelled_` plays the user closing the window.
class RecordingProgress : public Progress {
  public:
    void set_status(const std::string& text) override { record(text); }
    void show_item(const std::string& status, int value) override {
        record(status + " bar=" + std::to_string(value));
    }
    // Each failure as "[failed] <status>".
    void show_failures(const std::vector<std::string>& failures) override {
        for (const std::string& failure : failures)
            record("[failed] " + failure);
    }
    void show_notice(const std::string& text) override { record("[notice] " + text); }
    void finish() override { record("[Close]"); }
    bool cancelled() const override { return cancelled_; }

    void record(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::atomic<bool> cancelled_{false};

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace si::test
