#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "run/run_outcome.hpp"
#include "run/run_reporter.hpp"

namespace patch_app {

// Shows a run on a terminal the way the window shows it: each status as a line, the progress
// as a bar redrawn in place below them (or, when the output is not a terminal, as plain lines
// every ten percent), and once the run has ended the title and text of each message box. Errors
// go to err, everything else to out. Every text is shown as visible text: nothing the
// distribution holds can act on the terminal, and only a message's own line breaks start lines.
// Used from one thread.
class TerminalReporter final : public RunReporter {
  public:
    // overwrite: files in the output folder that this patch did not make are replaced; else the
    // run is refused, naming them.
    TerminalReporter(std::ostream& out, std::ostream& err, bool interactive,
                     bool overwrite = false);

    void update_status(const std::string& text) override;
    void update_progress(double fraction) override;
    void show_error(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;
    // The advice is printed on the lines after the message, then the details below "详细信息:".
    void show_failure(const std::string& title, const std::string& message,
                      const FailureNotes& notes) override;
    // The note is printed on the line after the message.
    void show_success(const std::string& title, const std::string& message,
                      const std::string& note) override;
    // Where the files went and what to do with them, each on a line of its own after the message.
    void show_success_notes(const std::string& title, const std::string& message,
                            const SuccessNotes& notes) override;
    // Ends the progress bar's line.
    void finish_run() override;
    // Without overwrite, names the files on err at once and keeps them.
    ReplaceAnswer confirm_replace(std::size_t count, const std::vector<std::string>& names,
                                  const std::string& folder) override;

    // Prints the message boxes shown so far. A box that tells one of the failures is formed again,
    // notes too, from the failure's facts made visible first, so that a line break in a name from
    // the distribution shows as "\n" while the message's own ones stay.
    void show_messages(std::span<const RunFailure> failures);

  private:
    struct MessageBox {
        bool error;
        std::string title;
        std::string message;
        std::optional<FailureNotes> notes;  // a failure's box, shown with its notes
        std::string note;                   // a success box's
        std::string next_step;              // a success box's, below its note
    };

    void clear_bar();
    void draw_bar();

    std::ostream& out_;
    std::ostream& err_;
    bool interactive_;
    bool overwrite_;
    int percent_ = 0;
    bool bar_shown_ = false;
    int plain_step_shown_ = 0;
    std::vector<MessageBox> boxes_;
};

}  // namespace patch_app
