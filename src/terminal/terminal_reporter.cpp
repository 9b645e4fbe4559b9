/*
 * Prints status and progress while a run goes on, and holds the message boxes in boxes_ until
 * show_messages ends the bar's line, prints them in the order they came and empties the list. Text
 * and bar share the terminal's last line, so a writer clears the bar first and redraws it
 * afterwards, with bar_shown_ recording whether it is there. Without interactive_ no bar is drawn,
 * and the same calls then write no carriage returns.
 */
#include "terminal/terminal_reporter.hpp"

#include <algorithm>
#include <string>

#include "run/config/visible_text.hpp"
#include "run/messages/replace_texts.hpp"
#include "run/messages/run_messages.hpp"

namespace patch_app {
namespace {

constexpr int kBarWidth = 40;
// "[" bar "] " and "100%"
constexpr int kBarLineWidth = kBarWidth + 7;
constexpr int kPlainStep = 10;

// The failure with every fact that may come from the distribution, the patch or the system made
// visible on one line.
RunFailure with_visible_facts(RunFailure failure) {
    // The parameter is a copy, so the caller's failure keeps its raw facts. This has to run before
    // the text is formed: afterwards a line break from a name could not be told from the message's
    // own.
    failure.file = visible_text(failure.file);
    failure.expected_md5 = visible_text(failure.expected_md5);
    failure.actual_md5 = visible_text(failure.actual_md5);
    failure.detail = visible_text(failure.detail);
    failure.path = visible_text(failure.path);
    failure.folder = visible_text(failure.folder);
    for (auto* names : {&failure.editions, &failure.matched_as}) {
        for (std::string& name : *names) {
            name = visible_text(name);
        }
    }
    for (RoomShortfall& shortfall : failure.shortfalls) {
        shortfall.temp_folder = visible_text(shortfall.temp_folder);
        shortfall.output_folder = visible_text(shortfall.output_folder);
    }
    return failure;
}

// Truncates, so 0.559 gives 55. draw_bar relies on the range 0 to 100 for its cell counts and
// padding.
int whole_percent(double fraction) {
    // a hair above, so that 0.3 × 100 = 29.999… still reads 30
    return std::clamp(static_cast<int>(fraction * 100.0 + 1e-9), 0, 100);
}

}  // namespace

TerminalReporter::TerminalReporter(std::ostream& out, std::ostream& err, bool interactive,
                                   bool overwrite)
    : out_(out), err_(err), interactive_(interactive), overwrite_(overwrite) {}

ReplaceAnswer TerminalReporter::confirm_replace(std::size_t count,
                                                const std::vector<std::string>& names,
                                                const std::string& folder) {
    if (overwrite_) {
        return ReplaceAnswer::replace;
    }
    // Both streams may end on the same terminal: the bar is removed and out flushed before err is
    // written, so the refusal starts on an empty line.
    clear_bar();
    out_.flush();
    err_ << replace_refusal_text(count, names, folder) << '\n';
    err_.flush();
    draw_bar();
    return ReplaceAnswer::cancel;
}

void TerminalReporter::update_status(const std::string& text) {
    clear_bar();
    out_ << visible_text(text) << '\n';
    draw_bar();
    out_.flush();
}

void TerminalReporter::update_progress(double fraction) {
    const int percent = whole_percent(fraction);
    if (interactive_) {
        // 0.421 and 0.429 both read 42, so the second writes nothing. A first call with 0 equals
        // the initial percent_, and bar_shown_ is what still gets the bar drawn.
        if (percent != percent_ || !bar_shown_) {
            percent_ = percent;
            clear_bar();
            draw_bar();
            out_.flush();
        }
        return;
    }
    percent_ = percent;
    // A later run stage may report less than an earlier one showed; a line is only printed
    // when a new step of ten is reached.
    if (percent / kPlainStep > plain_step_shown_) {
        plain_step_shown_ = percent / kPlainStep;
        out_ << "进度: " << plain_step_shown_ * kPlainStep << "%\n";
        out_.flush();
    }
}

void TerminalReporter::show_error(const std::string& title, const std::string& message) {
    boxes_.push_back({true, title, message, {}, {}, {}});
}

void TerminalReporter::show_info(const std::string& title, const std::string& message) {
    boxes_.push_back({false, title, message, {}, {}, {}});
}

void TerminalReporter::show_failure(const std::string& title, const std::string& message,
                                    const FailureNotes& notes) {
    boxes_.push_back({true, title, message, notes, {}, {}});
}

void TerminalReporter::show_success(const std::string& title, const std::string& message,
                                    const std::string& note) {
    boxes_.push_back({false, title, message, {}, note, {}});
}

void TerminalReporter::show_success_notes(const std::string& title, const std::string& message,
                                          const SuccessNotes& notes) {
    boxes_.push_back({false, title, message, {}, notes.saved_to, notes.next_step});
}

void TerminalReporter::finish_run() {
    // The bar stays on the screen at its last value; a second call finds none and just flushes.
    if (bar_shown_) {
        out_ << '\n';
        bar_shown_ = false;
    }
    out_.flush();
}

void TerminalReporter::show_messages(std::span<const RunFailure> failures) {
    finish_run();
    for (const MessageBox& box : boxes_) {
        std::string message = box.message;
        std::optional<FailureNotes> notes = box.notes;
        for (const RunFailure& failure : failures) {
            // A box holds no link to its failure, so the failure's text is formed again from the
            // raw facts and compared. The first match wins, and a box that matches none is printed
            // from its stored text.
            const FailureText text = failure_text(failure);
            if (box.error && text.title == box.title && text.message == box.message) {
                const RunFailure visible = with_visible_facts(failure);
                message = failure_text(visible).message;
                if (notes) {
                    // the details' values are visible text already
                    notes->advice = failure_advice(visible);
                }
                break;
            }
        }
        std::ostream& stream = box.error ? err_ : out_;
        stream << "【" << visible_text(box.title) << "】" << visible_text(message, LineBreaks::kept)
               << '\n';
        if (notes && !notes->advice.empty()) {
            stream << visible_text(notes->advice, LineBreaks::kept) << '\n';
        }
        if (notes && !notes->details.empty()) {
            stream << "详细信息:\n" << visible_text(notes->details, LineBreaks::kept) << '\n';
        }
        if (!box.note.empty()) {
            // one line: the path in it may hold anything
            stream << visible_text(box.note) << '\n';
        }
        if (!box.next_step.empty()) {
            stream << visible_text(box.next_step) << '\n';
        }
        // Flushing per box keeps boxes on out and err in order when both go to one terminal.
        stream.flush();
    }
    boxes_.clear();
}

void TerminalReporter::clear_bar() {
    if (bar_shown_) {
        // spaces over the bar rather than an escape sequence, which not every console knows
        out_ << '\r' << std::string(kBarLineWidth, ' ') << '\r';
        bar_shown_ = false;
    }
}

void TerminalReporter::draw_bar() {
    if (!interactive_) {
        return;
    }
    // 42 percent gives 42 × 40 / 100 = 16 filled and 24 empty cells; rounding down means that the
    // bar is full at 100 alone.
    const int filled = percent_ * kBarWidth / 100;
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    line += "] ";
    const std::string number = std::to_string(percent_);
    // Padding the number to three places keeps the line at 47 characters, the width that clear_bar
    // blanks.
    line.append(3 - number.size(), ' ');
    line += number + "%";
    out_ << line;
    bar_shown_ = true;
}

}  // namespace patch_app
