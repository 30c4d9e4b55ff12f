#include "jobs/job.h"

#include <exception>
#include <thread>
#include <vector>

namespace si {
namespace {

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Sleeps for `pause`, waking early when the user closes the window.
void pause_unless_cancelled(std::chrono::milliseconds pause, Progress& progress) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!progress.cancelled()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ms)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
}

}  // namespace

std::string item_text(std::string_view prefix, std::string_view name, std::size_t number,
                      std::size_t count) {
    std::string text;
    text.append(prefix).append(" ").append(name).append("... (");
    text.append(std::to_string(number)).append("/").append(std::to_string(count)).append(")");
    return text;
}

std::string failure_text(std::string_view prefix, std::string_view name, std::string_view reason) {
    std::string text;
    text.append(prefix).append(" ").append(name).append(": ").append(reason);
    return text;
}

std::string failure_count_text(std::string_view prefix, std::size_t failed, std::size_t count) {
    std::string text;
    text.append(prefix).append(": ").append(std::to_string(failed)).append(" of ");
    text.append(std::to_string(count)).append(" failed");
    return text;
}

JobResult run_job(JobBody& body, Progress& progress, const std::function<void()>& end_action) {
    JobResult result;
    std::string final_status;
    // Each failed item's status line: the next item's status replaces it on the screen, so
    // they are shown again together at the end.
    std::vector<std::string> failures;
    try {
        body.prepare();
        const std::size_t count = body.item_count();
        for (std::size_t index = 0; index < count && !progress.cancelled(); ++index) {
            progress.show_item(body.item_status(index), static_cast<int>(index + 1));
            try {
                body.process(index, progress);
            } catch (...) {
                if (progress.cancelled())
                    break;
                failures.push_back(body.failure_status(index, describe(std::current_exception())));
                progress.show_failure(failures.back());
                pause_unless_cancelled(body.failure_pause(), progress);
            }
        }
        final_status = failures.empty() ? body.final_status()
                                        : body.final_status_with_failures(failures.size(), count);
    } catch (...) {
        // Only prepare() gets here: each item's failure is caught above.
        final_status = body.setup_failure_status(describe(std::current_exception()));
        result.setup_failed = true;
    }
    result.failed = failures.size();
    result.cancelled = progress.cancelled();

    if (result.setup_failed && !progress.cancelled())
        progress.show_failure(final_status);
    else if (!progress.cancelled())
        progress.set_status(final_status);
    if (const std::string notice = body.end_notice(); !notice.empty() && !progress.cancelled())
        progress.show_notice(notice);
    if (!failures.empty() && !progress.cancelled())
        progress.show_failures(failures);
    if (end_action)
        end_action();
    if (!progress.cancelled())
        progress.finish();
    return result;
}

}  // namespace si
