#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <thread>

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

// Set by the interrupt handler, which may do nothing else; a watcher turns it into the stop.
volatile sig_atomic_t interrupted = 0;
constexpr int kStoppingSignals[] = {SIGINT, SIGTERM};

void note_interrupt(int signal_number) {
    if (interrupted != 0) {
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        return;
    }
    interrupted = 1;
}

}  // namespace

struct InterruptStop::State {
    std::stop_source source;
    struct sigaction previous[std::size(kStoppingSignals)]{};
    std::jthread watcher;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    interrupted = 0;
    struct sigaction stop {};
    stop.sa_handler = note_interrupt;
    sigemptyset(&stop.sa_mask);
    for (std::size_t i = 0; i < std::size(kStoppingSignals); ++i) {
        ::sigaction(kStoppingSignals[i], &stop, &state_->previous[i]);
    }
    state_->watcher = std::jthread([source = state_->source](std::stop_token ending) mutable {
        while (!ending.stop_requested()) {
            if (interrupted != 0) {
                source.request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

InterruptStop::~InterruptStop() {
    state_->watcher.request_stop();
    state_->watcher.join();
    for (std::size_t i = 0; i < std::size(kStoppingSignals); ++i) {
        ::sigaction(kStoppingSignals[i], &state_->previous[i], nullptr);
    }
}

std::stop_token InterruptStop::token() const {
    return state_->source.get_token();
}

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
