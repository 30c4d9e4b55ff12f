#include "window/state.h"

#include "jobs/ui_thread.h"
#include "window/main_window.h"

namespace si {

std::filesystem::path local;
Catalogue installers;
bool Main = false;
bool Gaming = false;
bool Developing = false;
bool Editing = false;
bool Virtualization = false;
ButtonState downloadState = ButtonState::normal;
ButtonState installState = ButtonState::disabled;
MainWindow* main = nullptr;

FetchOptions fetch_options;
RunJobOptions run_options;
std::shared_ptr<FileClaims> run_claims = std::make_shared<FileClaims>();
std::shared_ptr<JobLog> job_log;
std::filesystem::path chosen_installers_dir;

std::filesystem::path installers_dir() {
    return chosen_installers_dir.empty() ? local / "installers" : chosen_installers_dir;
}

void reset_program_state() {
    Main = Gaming = Developing = Editing = Virtualization = false;
    downloadState = ButtonState::normal;
    installState = ButtonState::disabled;
}

void set_state(std::optional<ButtonState> download, std::optional<ButtonState> install) {
    on_ui_thread([&] {
        if (download)
            downloadState = *download;
        if (install)
            installState = *install;
        if (main)
            main->show_button_states();
    });
}

}  // namespace si
