#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "terminal/console.hpp"

namespace patch_app {
namespace {

// What an interrupt during the hidden read must put back before the program ends.
termios shown_settings{};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo_and_end(int signal_number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &shown_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

int descriptor_of(StandardStream stream) {
    switch (stream) {
        case StandardStream::input:
            return STDIN_FILENO;
        case StandardStream::output:
            return STDOUT_FILENO;
        case StandardStream::error:
            return STDERR_FILENO;
    }
    return -1;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

struct ConsoleSession::State {};

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

bool is_terminal(StandardStream stream) {
    return ::isatty(descriptor_of(stream)) != 0;
}

std::optional<std::string> read_hidden_line() {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) {
        return std::nullopt;
    }
    shown_settings = settings;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_end;
    sigemptyset(&restore.sa_mask);
    struct sigaction previous[std::size(kEndingSignals)]{};
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], &restore, &previous[i]);
    }
    termios hidden = settings;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a line
    ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden);

    // Byte by byte from the descriptor: a stream's buffer would keep what follows the line.
    std::optional<std::string> line = std::string();
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (line->empty()) {
                line.reset();
            }
            break;
        }
        if (byte == '\n') {
            break;
        }
        line->push_back(byte);
    }

    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

}  // namespace patch_app
