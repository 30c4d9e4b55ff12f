#pragma once

#include <functional>
#include <string>
#include <vector>

namespace si {

// What a job shows of itself: one status line and a bar. A job thread calls these in order;
// each call returns once the change has been applied to the window, which paints it while the
// job goes on. After the user has closed the window the calls show nothing and `cancelled` is
// true.
class Progress {
  public:
    virtual ~Progress() = default;

    virtual void set_status(const std::string& text) = 0;
    // An item's failure, or the job's: shown as a status.
    virtual void show_failure(const std::string& text) { set_status(text); }
    // An item's status and the bar at `value`, shown together.
    virtual void show_item(const std::string& status, int value) = 0;
    // Shows an item as show_item does, and runs `meanwhile` on the calling thread while the
    // change is being applied (a window's UI thread applies it); returns once both are done.
    virtual void show_item_while(const std::string& status, int value,
                                 const std::function<void()>& meanwhile) {
        meanwhile();
        show_item(status, value);
    }
    // Shows, after the final status, the status lines of the items that failed, so the user
    // can still read them once the job has ended. Called only when some failed.
    virtual void show_failures(const std::vector<std::string>& failures) = 0;
    // Shows, after the final status, what the user still has to do (restart Windows, say), in
    // a line that stays in view. Called only when there is something.
    virtual void show_notice(const std::string& text) = 0;
    // Something that went wrong beside the job (its log could not be written) and did not
    // stop it; shown as a notice.
    virtual void show_warning(const std::string& text) { show_notice(text); }
    // A line for the job's log only: what happened that the window does not show (an
    // installer's exit code, the address a file came from).
    virtual void record(const std::string& line) { static_cast<void>(line); }
    // Adds the "Close" button: the job has ended.
    virtual void finish() = 0;
    // True once the user has closed the window. Safe to call from any thread.
    virtual bool cancelled() const = 0;
};

}  // namespace si
