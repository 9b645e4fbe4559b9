#include "terminal/console.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace patch_app {
namespace {

TEST(ConsoleTest, AFileIsNoTerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(is_terminal(file));
    EXPECT_EQ(read_hidden_line(file), std::nullopt);
    std::fclose(file);
}

#ifndef _WIN32
// A pseudo-terminal stands in for the user's: what is typed after the prompt must not come
// back as echo, and the terminal's settings must be as before once the line is read.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        controller_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(controller_, 0);
        EXPECT_EQ(::grantpt(controller_), 0);
        EXPECT_EQ(::unlockpt(controller_), 0);
        terminal_ = std::fopen(::ptsname(controller_), "r");
        EXPECT_NE(terminal_, nullptr);
    }
    ~PseudoTerminal() {
        std::fclose(terminal_);
        ::close(controller_);
    }

    std::FILE* terminal() const { return terminal_; }
    termios settings() const {
        termios now{};
        ::tcgetattr(::fileno(terminal_), &now);
        return now;
    }
    void type(const std::string& text) const {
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
    std::FILE* terminal_ = nullptr;
};

TEST(ConsoleTest, HiddenLineIsNotEchoedAndEchoComesBack) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.settings().c_lflag & ECHO);
    const tcflag_t before = pty.settings().c_lflag;

    std::optional<std::string> line;
    std::thread reader([&] { line = read_hidden_line(pty.terminal()); });
    // type only once echo is off, as a user types after the prompt
    for (int i = 0; i < 500 && (pty.settings().c_lflag & ECHO); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pty.type("密 码\r\n");
    reader.join();

    EXPECT_EQ(line, "密 码");
    EXPECT_EQ(pty.shown().find("密"), std::string::npos);
    EXPECT_EQ(pty.settings().c_lflag, before);
}

TEST(ConsoleTest, EndOfInputAtTheHiddenPromptGivesNothing) {
    PseudoTerminal pty;
    std::optional<std::string> line = "unset";
    std::thread reader([&] { line = read_hidden_line(pty.terminal()); });
    for (int i = 0; i < 500 && (pty.settings().c_lflag & ECHO); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pty.type("\x04");  // Ctrl+D on an empty line
    reader.join();
    EXPECT_EQ(line, std::nullopt);
    EXPECT_TRUE(pty.settings().c_lflag & ECHO);
}
#endif

}  // namespace
}  // namespace patch_app
