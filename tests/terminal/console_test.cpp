#include "terminal/console.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace patch_app {
namespace {

// Makes the open file the program's standard input until the object goes away.
class StandardInputFrom {
  public:
#ifdef _WIN32
    explicit StandardInputFrom(std::FILE* file) : saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
        ::SetStdHandle(STD_INPUT_HANDLE,
                       reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))));
    }
    ~StandardInputFrom() {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    }

  private:
    HANDLE saved_;
#else
    explicit StandardInputFrom(int descriptor) : saved_(::dup(STDIN_FILENO)) {
        ::dup2(descriptor, STDIN_FILENO);
    }
    ~StandardInputFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
#endif
};

TEST(ConsoleTest, AFileIsNoTerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("typed\n", file);
    std::rewind(file);
    {
#ifdef _WIN32
        const StandardInputFrom input(file);
#else
        const StandardInputFrom input(::fileno(file));
#endif
        EXPECT_FALSE(is_terminal(StandardStream::input));
        EXPECT_EQ(read_hidden_line(), std::nullopt);
    }
    std::fclose(file);
}

#ifndef _WIN32
// A pseudo-terminal as standard input stands in for the user's terminal: what is typed after
// the prompt must not come back as echo, and the settings must be as before once it is read.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        controller_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(controller_, 0);
        EXPECT_EQ(::grantpt(controller_), 0);
        EXPECT_EQ(::unlockpt(controller_), 0);
        terminal_ = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal_, 0);
    }
    ~PseudoTerminal() {
        ::close(terminal_);
        ::close(controller_);
    }

    int terminal() const { return terminal_; }
    tcflag_t local_modes() const {
        termios now{};
        ::tcgetattr(terminal_, &now);
        return now.c_lflag;
    }
    // Waits until the reader has turned echo off; false if it never does.
    bool wait_until_hidden() const {
        for (int i = 0; i < 500 && (local_modes() & ECHO); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return (local_modes() & ECHO) == 0;
    }
    // Types once the reader has turned echo off, as a user types after the prompt.
    void type_when_hidden(const std::string& text) const {
        wait_until_hidden();
        EXPECT_EQ(::write(controller_, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // Everything the terminal has shown so far.
    std::string shown() const {
        std::string text;
        pollfd ready{controller_, POLLIN, 0};
        char buffer[256];
        while (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN)) {
            const ssize_t got = ::read(controller_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

  private:
    int controller_ = -1;
    int terminal_ = -1;
};

TEST(ConsoleTest, HiddenLineIsNotEchoedAndEchoComesBack) {
    PseudoTerminal pty;
    const StandardInputFrom input(pty.terminal());
    EXPECT_TRUE(is_terminal(StandardStream::input));
    const tcflag_t before = pty.local_modes();
    ASSERT_TRUE(before & ECHO);

    std::optional<std::string> line;
    std::thread reader([&] { line = read_hidden_line(); });
    pty.type_when_hidden("密 码\r\n");
    reader.join();

    EXPECT_EQ(line, "密 码");
    EXPECT_EQ(pty.shown().find("密"), std::string::npos);
    EXPECT_EQ(pty.local_modes(), before);
}

TEST(ConsoleTest, EndOfInputAtTheHiddenPromptGivesNothing) {
    PseudoTerminal pty;
    const StandardInputFrom input(pty.terminal());
    std::optional<std::string> line = "unset";
    std::thread reader([&] { line = read_hidden_line(); });
    pty.type_when_hidden("\x04");  // Ctrl+D on an empty line
    reader.join();
    EXPECT_EQ(line, std::nullopt);
    EXPECT_TRUE(pty.local_modes() & ECHO);
}

// Ctrl+Z at the prompt stops the program: its shell must get a terminal that shows what is
// typed, and the prompt must hide it again once the program goes on.
TEST(ConsoleTest, AStopAtTheHiddenPromptGivesEchoBackUntilItGoesOn) {
    PseudoTerminal pty;
    const tcflag_t before = pty.local_modes();
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);  // a job of its own, as a shell starts one, which a stop does stop
        ::dup2(pty.terminal(), STDIN_FILENO);
        const std::string line = read_hidden_line().value_or("nothing");
        const bool written =
            ::write(result[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(result[1]);

    EXPECT_TRUE(pty.wait_until_hidden());
    ASSERT_EQ(::kill(child, SIGTSTP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;
    EXPECT_EQ(pty.local_modes(), before);

    ASSERT_EQ(::kill(child, SIGCONT), 0);
    EXPECT_TRUE(pty.wait_until_hidden());
    pty.type_when_hidden("after the stop\n");
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string line(64, '\0');
    const ssize_t got = ::read(result[0], line.data(), line.size());
    ::close(result[0]);
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(line, "after the stop");
    EXPECT_EQ(pty.shown().find("after"), std::string::npos);
    EXPECT_EQ(pty.local_modes(), before);
}

volatile sig_atomic_t earlier_handler_calls = 0;
void earlier_handler(int) {
    earlier_handler_calls = earlier_handler_calls + 1;
}

TEST(ConsoleTest, AnInterruptRequestsAStopAndTheEarlierHandlerComesBack) {
    struct sigaction earlier {};
    earlier.sa_handler = earlier_handler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    ::sigaction(SIGINT, &earlier, &saved);
    {
        const InterruptStop interrupt;
        EXPECT_FALSE(interrupt.token().stop_requested());
        ::raise(SIGINT);  // the program goes on
        for (int i = 0; i < 500 && !interrupt.token().stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(interrupt.token().stop_requested());
    }
    ::raise(SIGINT);
    EXPECT_EQ(earlier_handler_calls, 1);
    ::sigaction(SIGINT, &saved, nullptr);
}

// The interrupt reaches the run as an event: whoever waits on the stop wakes when the signal
// comes, from a thread that only sleeps until then; SIGTERM counts as Ctrl+C does, and a second
// signal ends the program as it would without the run.
TEST(ConsoleTest, AnInterruptWakesWhoeverWaitsOnTheStopAndASecondEndsTheProgram) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const InterruptStop interrupt;
        std::mutex mutex;
        std::condition_variable woken;
        bool stopped = false;
        const std::stop_callback on_stop(interrupt.token(), [&] {
            const std::lock_guard lock(mutex);
            stopped = true;
            woken.notify_all();
        });
        ::raise(signal_number);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(woken.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; }));
    }
    EXPECT_EXIT(
        {
            const InterruptStop interrupt;
            ::raise(SIGTERM);
            ::raise(SIGTERM);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}
#endif

}  // namespace
}  // namespace patch_app
