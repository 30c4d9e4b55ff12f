#include "cli/command_line.h"
#include "platform/console.h"
#include "window/program.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = si::platform::arguments(argc, argv);
    // Started from a console with arguments, that is where the output goes; a double-click
    // opens no console window.
    if (!arguments.empty())
        si::platform::attach_console();
    si::CommandLine command;
    try {
        try {
            command = si::parse_command_line(arguments);
        } catch (const si::UsageError& e) {
            si::end_program(si::report_usage_error(e, si::CommandOptions::program()));
        }
        if (const std::optional<int> status = si::run_without_window(command))
            si::end_program(*status);
    } catch (const std::exception& e) {  // the system cannot say where the program is
        si::platform::print_line(si::platform::Stream::err,
                                 std::string("setup-installers: ") + e.what());
        si::end_program(si::exit_status::failed);
    }
    si::run_program(argc, argv, command.catalogue, command.folder);
}
