#include "window/installer_functions.h"

#include "jobs/progress_window.h"
#include "window/main_window.h"
#include "window/state.h"

namespace si {
namespace {

void toggle(bool& flag, IndicatorValue& value) {
    flag = !flag;
    value.set(flag ? 1 : 0);
}

// A job window may cover the category buttons, but not the action buttons: the user's next
// click is likely one of them.
const QWidget* action_buttons() {
    return si::main ? si::main->installFrame : nullptr;
}

}  // namespace

void InstallerFunctions::main() {
    toggle(Main, mainVar);
}
void InstallerFunctions::gaming() {
    toggle(Gaming, gamingVar);
}
void InstallerFunctions::developing() {
    toggle(Developing, developingVar);
}
void InstallerFunctions::editing() {
    toggle(Editing, editingVar);
}
void InstallerFunctions::virtualization() {
    toggle(Virtualization, virtualizationVar);
}

void InstallerFunctions::install() {
    const CategorySelection categories = {{{"Main", Main},
                                           {"Gaming", Gaming},
                                           {"Developing", Developing},
                                           {"Editing", Editing},
                                           {"Virtualization", Virtualization}}};
    auto job =
        std::make_shared<DownloadJob>(installers, categories, installers_dir(), fetch_options);
    const std::size_t total_files = job->total_files();
    if (total_files == 0)
        return;

    set_state(ButtonState::disabled, std::nullopt);
    start_job(
        DownloadJob::window_settings(total_files), std::move(job), si::main,
        [] { set_state(ButtonState::normal, ButtonState::normal); }, job_log, action_buttons());
}

void InstallerFunctions::install_files() {
    const auto folder = installers_dir();
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return;

    std::shared_ptr<RunJob> job;
    try {
        auto installer_files = list_installer_files(folder);
        if (installer_files.empty())
            return;
        job = std::make_shared<RunJob>(std::move(installer_files), folder, run_claims, run_options);
    } catch (const std::system_error& e) {
        // Nothing has started yet, but the user pressed the button and deserves to know why
        // nothing runs.
        job = RunJob::listing_failed(e.code().message());
    }
    const std::size_t count = job->item_count();
    start_job(RunJob::window_settings(count), std::move(job), si::main, {}, job_log,
              action_buttons());
}

}  // namespace si
