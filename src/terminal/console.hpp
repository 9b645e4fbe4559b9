#pragma once

// The terminal around the program. Everything here differs between Windows and POSIX and is
// built from console_windows.cpp or console_posix.cpp.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace patch_app {

// The command line as UTF-8, without the program's name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// While it lives, the standard streams reach the terminal the program was started from, and
// UTF-8 text that goes through std::cin, std::cout and std::cerr stays UTF-8 on it. A windowed
// program on Windows starts without a console: it attaches to its starter's, and the streams
// that lead nowhere are opened on it; streams the starter redirected stay as they are, read and
// written byte for byte. On POSIX there is nothing to do.
class ConsoleSession {
  public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// While it lives, the first interrupt (Ctrl+C; on Windows also Ctrl+Break or closing the
// console) requests a stop through token() instead of ending the program, so that a run ends
// cleanly: its workspace and unfinished outputs go. A second interrupt ends the program.
class InterruptStop {
  public:
    InterruptStop();
    ~InterruptStop();
    InterruptStop(const InterruptStop&) = delete;
    InterruptStop& operator=(const InterruptStop&) = delete;

    std::stop_token token() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class StandardStream { input, output, error };

// Whether the program's standard stream is an interactive terminal (a console on Windows).
bool is_terminal(StandardStream stream);

// One line typed on the terminal that is standard input, not shown while it is typed; without
// its line end. Nothing at the end of input or when standard input is no terminal. The
// terminal shows what is typed again on every way out, an interrupt included.
std::optional<std::string> read_hidden_line();

}  // namespace patch_app
