#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "terminal/console.hpp"

namespace patch_app {
namespace {

// What the signal handlers of the hidden read put back, and take away again.
termios shown_settings{};
termios hidden_settings{};
volatile sig_atomic_t hidden_read_active = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo_and_end(int signal_number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &shown_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install(int signal_number, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, previous);
}

// Going on at the prompt, in the foreground: what is typed is hidden again. In the background
// the terminal is the shell's; reading there stops the program until it is back in front.
void hide_again_if_reading(int /*signal_number*/) {
    if (hidden_read_active == 0) {
        return;
    }
    const int saved_errno = errno;
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground == -1 || foreground == ::getpgrp()) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden_settings);
    }
    errno = saved_errno;
}

// Ctrl+Z: the shell gets the terminal back as it was, with echo; the stop is the usual one.
void restore_echo_and_stop(int signal_number) {
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &shown_settings);
    ::signal(signal_number, SIG_DFL);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    ::raise(signal_number);  // returns once the program goes on, or at once if nobody could
    if (hidden_read_active != 0) {
        install(signal_number, restore_echo_and_stop, nullptr);
        hide_again_if_reading(SIGCONT);
    }
    errno = saved_errno;
}

// Echo is off while it lives and back on every way out: a return, an exception, an ending
// signal, and a stop (Ctrl+Z) for as long as the program is stopped.
class HiddenEcho {
  public:
    explicit HiddenEcho(const termios& shown) {
        shown_settings = shown;
        hidden_settings = shown;
        hidden_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden_settings.c_lflag |= ECHONL;  // the line end still shows, so output starts a line
        hidden_read_active = 1;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            install(kEndingSignals[i], restore_echo_and_end, &previous_ending_[i]);
        }
        install(SIGTSTP, restore_echo_and_stop, &previous_stop_);
        if (previous_stop_.sa_handler == SIG_IGN) {
            ::sigaction(SIGTSTP, &previous_stop_, nullptr);  // started not to be stopped by it
        }
        install(SIGCONT, hide_again_if_reading, &previous_continue_);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden_settings);
    }
    ~HiddenEcho() {
        hidden_read_active = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &shown_settings);
        ::sigaction(SIGCONT, &previous_continue_, nullptr);
        ::sigaction(SIGTSTP, &previous_stop_, nullptr);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previous_ending_[i], nullptr);
        }
    }
    HiddenEcho(const HiddenEcho&) = delete;
    HiddenEcho& operator=(const HiddenEcho&) = delete;

  private:
    struct sigaction previous_ending_[std::size(kEndingSignals)]{};
    struct sigaction previous_stop_ {};
    struct sigaction previous_continue_ {};
};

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

// The interrupt handler may do almost nothing: it counts, and writes one byte into a pipe whose
// other end a watcher thread waits on, asleep until then, and turns into the stop.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler counts without a lock");
std::atomic<int> interrupt_pipe_input{-1};
constexpr int kStoppingSignals[] = {SIGINT, SIGTERM};
constexpr char kInterruptByte = 'i';
constexpr char kLeaveByte = 'q';

void note_interrupt(int signal_number) {
    if (interrupts.fetch_add(1) != 0) {
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        return;
    }
    const int saved_errno = errno;
    const int input = interrupt_pipe_input.load();
    if (input != -1) {
        [[maybe_unused]] const ssize_t written = ::write(input, &kInterruptByte, 1);
    }
    errno = saved_errno;
}

// A pipe whose ends are not passed on to programs started from here; the input never blocks, so
// that a signal handler writing to it always returns.
void open_interrupt_pipe(int (&ends)[2]) {
    if (::pipe(ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot make a pipe");
    }
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct InterruptStop::State {
    std::stop_source source;
    struct sigaction previous[std::size(kStoppingSignals)]{};
    int pipe[2] = {-1, -1};
    std::thread watcher;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    open_interrupt_pipe(state_->pipe);
    interrupts.store(0);
    interrupt_pipe_input.store(state_->pipe[1]);
    struct sigaction stop {};
    stop.sa_handler = note_interrupt;
    sigemptyset(&stop.sa_mask);
    for (std::size_t i = 0; i < std::size(kStoppingSignals); ++i) {
        ::sigaction(kStoppingSignals[i], &stop, &state_->previous[i]);
    }
    // The watcher takes no signals: their handlers run on the thread that reads the prompt.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    state_->watcher = std::thread([source = state_->source, output = state_->pipe[0]]() mutable {
        for (;;) {
            char byte = 0;
            const ssize_t got = ::read(output, &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 1 && byte == kInterruptByte) {
                source.request_stop();
            }
            return;  // the leave byte, or a pipe that cannot be read
        }
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

InterruptStop::~InterruptStop() {
    for (std::size_t i = 0; i < std::size(kStoppingSignals); ++i) {
        ::sigaction(kStoppingSignals[i], &state_->previous[i], nullptr);
    }
    interrupt_pipe_input.store(-1);
    // a watcher that took an interrupt is gone already; the byte then waits unread
    [[maybe_unused]] const ssize_t written = ::write(state_->pipe[1], &kLeaveByte, 1);
    state_->watcher.join();
    ::close(state_->pipe[0]);
    ::close(state_->pipe[1]);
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
    std::optional<std::string> line = std::string();
    {
        const HiddenEcho hidden(settings);
        // Byte by byte from the descriptor: a stream's buffer would keep what follows the line.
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
    }
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

}  // namespace patch_app
