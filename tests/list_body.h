#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job.h"

namespace si::test {

// A job of named items; an item whose name starts with "bad" fails. For its log it is "test",
// described by `description_text`.
class ListBody : public JobBody {
  public:
    explicit ListBody(std::vector<std::string> items) : items_(std::move(items)) {}

    std::string_view log_name() const override { return "test"; }
    std::string description() const override { return description_text; }
    std::size_t item_count() const override { return items_.size(); }
    void prepare() override {
        if (!setup_error.empty())
            throw std::runtime_error(setup_error);
    }
    std::string item_status(std::size_t i) const override {
        return item_text("Working on", items_[i], i + 1, items_.size());
    }
    void process(std::size_t i, Progress& progress) override {
        if (on_process)
            on_process(i, progress);
        if (items_[i].starts_with("bad"))
            throw std::runtime_error("it broke");
    }
    std::string failure_status(std::size_t i, std::string_view reason) const override {
        return failure_text("Error with", items_[i], reason);
    }
    std::string setup_failure_status(std::string_view reason) const override {
        return failure_text("Error setting up", "the job", reason);
    }
    std::string final_status() const override { return "All done!"; }
    std::string final_status_with_failures(std::size_t failed, std::size_t count) const override {
        return failure_count_text("Done", failed, count);
    }
    std::chrono::milliseconds failure_pause() const override { return pause; }
    std::string end_notice() const override { return notice; }

    std::string description_text;
    std::string setup_error;
    std::string notice;
    std::chrono::milliseconds pause{0};
    std::function<void(std::size_t, Progress&)> on_process;

  private:
    std::vector<std::string> items_;
};

}  // namespace si::test
