#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "catalogue/catalogue.h"
#include "jobs/download_job.h"
#include "jobs/job_log.h"
#include "jobs/run_job.h"

namespace si {

class MainWindow;

// Whether an action button can be pressed.
enum class ButtonState { normal, disabled };

// Program-wide state. It belongs to the UI thread: job threads get copies of what they need
// when they start and hand every change back to the UI thread.

// The directory of the program's own files.
extern std::filesystem::path local;
// The catalogue, loaded at start-up and never changed afterwards.
extern Catalogue installers;
// The category selection flags.
extern bool Main, Gaming, Developing, Editing, Virtualization;
// The action buttons: "Download Selected" and "Run Installers".
extern ButtonState downloadState, installState;
// The main window, once it is built.
extern MainWindow* main;

// How the jobs fetch and run; the program keeps the defaults, tests adjust them.
extern FetchOptions fetch_options;
extern RunJobOptions run_options;
// The files that run jobs are working on, shared by all of them.
extern std::shared_ptr<FileClaims> run_claims;
// The log all jobs write to; none until start-up has made it.
extern std::shared_ptr<JobLog> job_log;
// The installers folder the command line chose; empty for the default.
extern std::filesystem::path chosen_installers_dir;

// The installers folder: the one chosen, else `local` joined with "installers".
std::filesystem::path installers_dir();

// Puts the selection and the button states back as they are at start-up.
void reset_program_state();

// Sets one or both button states and shows them on the buttons. Callable from any thread;
// from a job thread the change is carried out on the UI thread.
void set_state(std::optional<ButtonState> download, std::optional<ButtonState> install);

}  // namespace si
