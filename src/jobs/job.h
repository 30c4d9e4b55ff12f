#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jobs/progress.h"

namespace si {

// How a job's progress window looks when it opens.
struct JobWindowSettings {
    std::string title;
    bool resizable = false;
    std::string first_status;
    int item_count = 0;  // the bar's maximum
};

// The part of a job that differs between jobs: its items, their texts and their work. The
// skeleton in run_job() does the rest.
class JobBody {
  public:
    virtual ~JobBody() = default;

    // The job's short name in its log: "download", "run".
    virtual std::string_view log_name() const { return "job"; }
    // What the job does, for its log ("Main, Developing: 3 files into C:\\Setup\\installers").
    virtual std::string description() const { return {}; }
    virtual std::size_t item_count() const = 0;
    // Runs before the first item. A failure here ends the job with
    // setup_failure_status(reason) as its final status.
    virtual void prepare() {}
    virtual std::string item_status(std::size_t index) const = 0;
    // The item's work; a failure is thrown, with its description as what().
    virtual void process(std::size_t index, Progress& progress) = 0;
    virtual std::string failure_status(std::size_t index, std::string_view reason) const = 0;
    virtual std::string setup_failure_status(std::string_view reason) const = 0;
    // The final status when every item succeeded...
    virtual std::string final_status() const = 0;
    // ...and when `failed` of the `count` items failed.
    virtual std::string final_status_with_failures(std::size_t failed, std::size_t count) const = 0;
    virtual std::chrono::milliseconds failure_pause() const { return {}; }
    // What the user still has to do once the job has ended; empty for nothing.
    virtual std::string end_notice() const { return {}; }
};

// How a job ended.
struct JobResult {
    std::size_t failed = 0;     // items that failed
    bool setup_failed = false;  // prepare() failed, so no item ran
    bool cancelled = false;     // the user closed the window first

    bool succeeded() const { return failed == 0 && !setup_failed && !cancelled; }
};

// Runs a job body on the calling thread (a job thread): for each item its status and bar
// value n, then its work; a failure shows its status, pauses as the job asks and the job goes
// on. Then the final status (which counts the failures, if any), the job's end notice, if
// any, the failed items' status lines, `end_action` (the job's change of the action buttons,
// if any) and the "Close" button.
//
// When the user closes the window the job stops before the next item (an item in progress
// finishes, or aborts where its work polls `progress.cancelled()`); `end_action` still runs,
// so the buttons come back as after a finished job.
JobResult run_job(JobBody& body, Progress& progress, const std::function<void()>& end_action = {});

// "{prefix} {name}... ({number}/{count})" and "{prefix} {name}: {reason}".
std::string item_text(std::string_view prefix, std::string_view name, std::size_t number,
                      std::size_t count);
std::string failure_text(std::string_view prefix, std::string_view name, std::string_view reason);
// "{prefix}: {failed} of {count} failed".
std::string failure_count_text(std::string_view prefix, std::size_t failed, std::size_t count);

}  // namespace si
