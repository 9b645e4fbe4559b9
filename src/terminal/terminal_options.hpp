#pragma once

#include <optional>
#include <string>
#include <vector>

namespace patch_app {

// What the command line asks for. The password is not among it: it comes from a file, from
// standard input or from the terminal, never from the command line, where other users see it.
struct TerminalOptions {
    enum class Action { apply, help, version };
    Action action = Action::apply;
    std::optional<std::string> password_file;  // "-" for standard input
    std::optional<std::string> patch_file;
    std::optional<std::string> source_dir;
    std::optional<std::string> target_dir;
    // files in the output folder that this patch did not make may be replaced
    bool overwrite = false;
};

struct TerminalCommandLine {
    std::optional<TerminalOptions> options;  // set when the arguments are usable
    std::string error;                       // why they are not, for the user
};

// Whether the arguments (without the program name) are for the terminal mode: --apply, --help,
// --version or one of the terminal mode's options, given alone or with "=value". The program
// opens its window for any other list, such as a file dropped on it or Qt's own options.
bool terminal_mode_requested(const std::vector<std::string>& arguments);

// Reads the arguments (UTF-8, without the program name); "--name value" and "--name=value".
TerminalCommandLine parse_terminal_command_line(const std::vector<std::string>& arguments);

std::string terminal_usage_text();
std::string terminal_version_text();

}  // namespace patch_app
