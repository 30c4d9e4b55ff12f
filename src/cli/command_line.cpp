#include "cli/command_line.h"

#include "catalogue/catalogue.h"
#include "platform/text.h"
#include "transfer/path_rules.h"

#ifndef SI_VERSION
#define SI_VERSION "unknown"
#endif

namespace si {
namespace {

std::string all_category_names() {
    std::string names;
    for (std::string_view name : category_names)
        names.append(names.empty() ? "" : ", ").append(name);
    return names;
}

// "--name=value" or "--name value"; `next` is the index of the argument after the option.
std::string value_of(const std::vector<std::string>& arguments, std::size_t& next,
                     std::string_view name, std::optional<std::string_view> inline_value) {
    if (inline_value) {
        if (inline_value->empty())
            throw UsageError(std::string(name) + " needs a value");
        return std::string(*inline_value);
    }
    if (next >= arguments.size() || arguments[next].starts_with("--"))
        throw UsageError(std::string(name) + " needs a value");
    return arguments[next++];
}

template <typename T>
void set_once(std::optional<T>& option, T value, std::string_view name) {
    if (option)
        throw UsageError(std::string(name) + " is given twice");
    option = std::move(value);
}

void set_once(bool& flag, std::string_view name) {
    if (flag)
        throw UsageError(std::string(name) + " is given twice");
    flag = true;
}

}  // namespace

CategorySelection categories_named(std::string_view list) {
    CategorySelection selection;
    for (std::size_t i = 0; i < category_names.size(); ++i)
        selection[i] = {category_names[i], false};
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string name = ascii_lower(trim_space(list.substr(from, comma - from)));
        if (name.empty())
            throw UsageError("--download names an empty category (the categories are " +
                             all_category_names() + ", or all)");
        bool known = name == "all";
        for (auto& [category, selected] : selection) {
            if (name == "all" || name == ascii_lower(category)) {
                selected = true;
                known = true;
            }
        }
        if (!known)
            throw UsageError("unknown category \"" +
                             std::string(trim_space(list.substr(from, comma - from))) +
                             "\" (the categories are " + all_category_names() + ", or all)");
        if (comma == list.size())
            return selection;
        from = comma + 1;
    }
}

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine command;
    command.arguments = arguments;
    for (std::size_t next = 0; next < arguments.size();) {
        const std::string& argument = arguments[next++];
        std::string_view name = argument;
        std::optional<std::string_view> inline_value;
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const auto flag = [&](bool& option) {
            if (inline_value)
                throw UsageError(std::string(name) + " takes no value");
            set_once(option, name);
        };
        if (name == "--download") {
            set_once(command.download,
                     categories_named(value_of(arguments, next, name, inline_value)), name);
        } else if (name == "--catalogue") {
            set_once(command.catalogue, utf8_path(value_of(arguments, next, name, inline_value)),
                     name);
        } else if (name == "--folder") {
            set_once(command.folder, utf8_path(value_of(arguments, next, name, inline_value)),
                     name);
        } else if (name == "--run") {
            flag(command.run);
        } else if (name == "--help" || name == "-h") {
            flag(command.help);
        } else if (name == "--version") {
            flag(command.version);
        } else if (name.starts_with("-")) {
            throw UsageError("unknown option " + std::string(name) + " (see --help)");
        } else {
            throw UsageError("unexpected argument \"" + argument + "\" (see --help)");
        }
    }
    return command;
}

std::string help_text() {
    const std::string restart =
        platform::windows
            ? "  3010  everything done, and Windows must restart to finish\n"
            : "  194   everything done, and Windows must restart to finish (3010, of which a\n"
              "        POSIX exit status keeps the low byte)\n";
    return "Usage: setup-installers [options]\n"
           "\n"
           "With no options, opens the window. With --download or --run, runs those jobs\n"
           "without a window, then ends.\n"
           "\n"
           "  --download CATEGORIES  download the installers of these categories, separated\n"
           "                         by commas: " +
           all_category_names() +
           "\n"
           "                         in any case, or all\n"
           "  --run                  verify and run the installers in the installers folder,\n"
           "                         unpack its archives and delete what was processed; after\n"
           "                         the download when both are given\n"
           "  --catalogue FILE       read this catalogue instead of data/installers.json\n"
           "                         beside the program\n"
           "  --folder DIR           the installers folder (default: installers beside the\n"
           "                         program)\n"
           "  --help                 show this help and end\n"
           "  --version              show the version and end\n"
           "\n"
           "Each status is printed on standard output, each failure on standard error. Every\n"
           "job, from the window too, adds its lines to setup-installers.log beside the\n"
           "installers folder.\n"
           "\n"
           "Exit status:\n"
           "  0     everything done\n" +
           restart +
           "  1     something failed: an item, or a job as a whole\n"
           "  2     a bad command line or catalogue; no job ran\n";
}

std::string version_text() {
    return "setup-installers " SI_VERSION;
}

}  // namespace si
