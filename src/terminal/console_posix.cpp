#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "terminal/console.hpp"

namespace patch_app {
namespace {

// What an interrupt during the hidden read must put back before the program ends.
int hidden_fd = -1;
termios shown_settings{};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo_and_end(int signal_number) {
    ::tcsetattr(hidden_fd, TCSANOW, &shown_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

void use_binary_input(std::FILE*) {}

std::optional<std::string> read_hidden_line(std::FILE* terminal) {
    const int fd = ::fileno(terminal);
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return std::nullopt;
    }
    hidden_fd = fd;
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
    ::tcsetattr(fd, TCSANOW, &hidden);

    // Read byte by byte from the descriptor: the stream's buffer would keep what follows.
    std::optional<std::string> line = std::string();
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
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

    ::tcsetattr(fd, TCSANOW, &settings);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    hidden_fd = -1;
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

}  // namespace patch_app
