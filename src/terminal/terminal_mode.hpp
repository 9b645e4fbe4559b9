#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "run/apply_patch.hpp"
#include "run/config/source_search.hpp"

namespace patch_app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitUsage = 2;

// Where the terminal mode reads and writes: the program's standard streams, or a test's.
struct TerminalIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool in_is_terminal = false;
    bool out_is_terminal = false;
    // One line typed on the terminal behind `in`, not shown; nothing at the end of input.
    std::function<std::optional<std::string>()> read_hidden_line;
    // Ends the run at its next chunk or file, as an interrupt does.
    std::stop_token stop = {};
    // The run itself; the exit status comes from the outcome it returns.
    std::function<RunOutcome(RunInputs, PatchConfig, RunReporter&, std::stop_token)> run =
        apply_patch_process;
    // Looks for the folder that holds the sources when the default one does not.
    std::function<SourceSearchResult(const SourceSearchRequest&, std::stop_token)> find_sources =
        find_source_folders_here;
};

// The program given arguments: the window's run without a window, or help or the version.
// Returns the exit status: kExitSuccess, kExitRunFailed when the run reports a failure,
// kExitUsage when the arguments or the password source are unusable.
int run_terminal_mode(const std::vector<std::string>& arguments, TerminalIo& io);

// The same on the program's own standard streams, attached to the terminal it started from.
int terminal_main(int argc, char** argv);

}  // namespace patch_app
