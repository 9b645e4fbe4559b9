/*
 * Prints steps, percentages and warnings to standard error. A percentage on a terminal leaves its
 * line open, so other output, and the destructor, must first end that line.
 */
#include "tools/terminal_log.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/maker_messages.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace patch_app {
namespace {

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace

TerminalLog::TerminalLog() : interactive_(stderr_is_terminal()) {}

TerminalLog::~TerminalLog() {
    end_progress_line();
}

void TerminalLog::step(const std::string& text) {
    end_progress_line();
    std::cerr << text << "...\n";
    shown_percent_ = -1;
}

void TerminalLog::progress(double fraction) {
    // The tiny addition offsets rounding: 0.29 * 100.0 comes out just below 29 and would be cut to
    // 28.
    const int percent = static_cast<int>(fraction * 100.0 + 1e-9);
    const int step = interactive_ ? 1 : 10;
    // In steps of ten, 37 after 31 is skipped and 40 is printed. The sign test is needed because
    // -1 / 10 is 0, which would hide the first 0%.
    if (percent / step == shown_percent_ / step && shown_percent_ >= 0) {
        return;
    }
    shown_percent_ = percent;
    char shown[16];
    std::snprintf(shown, sizeof shown, interactive_ ? "\r  %3d%%" : "  %3d%%\n", percent);
    progress_line_open_ = interactive_;
    std::cerr << shown << std::flush;
}

void TerminalLog::warning(const std::string& text) {
    end_progress_line();
    std::cerr << maker_text(MakerText::warning_prefix) << text << '\n';
}

void TerminalLog::end_progress_line() {
    if (progress_line_open_) {
        std::cerr << '\n';
        progress_line_open_ = false;
    }
}

}  // namespace patch_app
