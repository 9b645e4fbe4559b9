#pragma once

// The terminal around the program. Everything here differs between Windows and POSIX and is
// built from console_windows.cpp or console_posix.cpp.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace patch_app {

// The command line as UTF-8, without the program's name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// While it lives, the standard streams reach the terminal the program was started from and
// text written to it is read as UTF-8. A windowed program on Windows starts without a console:
// it attaches to its starter's, and the streams that lead nowhere are opened on it. Streams the
// starter redirected stay as they are. On POSIX there is nothing to do.
class ConsoleSession {
  public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

  private:
    unsigned saved_output_code_page_ = 0;
    unsigned saved_input_code_page_ = 0;
};

// Whether the stream is an interactive terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// Reads the stream's bytes as they are: no line-end translation and no end at Ctrl-Z.
void use_binary_input(std::FILE* stream);

// One line typed on the terminal behind the stream, not shown while it is typed; without its
// line end. Nothing at the end of input or when the terminal cannot be read. The terminal's
// echo comes back on every way out, an interrupt included.
std::optional<std::string> read_hidden_line(std::FILE* terminal);

}  // namespace patch_app
