#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace patch_app {

// What a failure's box shows besides its title and message.
struct FailureNotes {
    std::string advice;   // what the failure means and what to do; empty when the message says it
    std::string details;  // "key: value" lines for the patch's author, to copy
};

// What the success box shows below its message.
struct SuccessNotes {
    std::string saved_to;       // where the files went
    std::string next_step;      // what to do with them
    std::string output_folder;  // the folder itself, for a way to open it
};

// Whether files in the output folder that the run did not make may be replaced.
enum class ReplaceAnswer { replace, cancel };

// How a run reaches whoever shows it. The window posts each call to its UI thread; tests record.
// Every operation may be called from the worker thread and, but for confirm_replace, must return
// without waiting.
class RunReporter {
  public:
    virtual ~RunReporter() = default;
    virtual void update_status(const std::string& text) = 0;
    virtual void update_progress(double fraction) = 0;  // 0..1 of the whole run
    virtual void show_error(const std::string& title, const std::string& message) = 0;
    virtual void show_info(const std::string& title, const std::string& message) = 0;
    // The run's last act on every path: Generate may be used again.
    virtual void finish_run() = 0;

    // A failure's box with its notes; a reporter that shows no notes shows the plain box.
    virtual void show_failure(const std::string& title, const std::string& message,
                              const FailureNotes& /*notes*/) {
        show_error(title, message);
    }
    // The success box with a note below it, such as where the files went; a reporter that shows
    // no notes shows the plain box.
    virtual void show_success(const std::string& title, const std::string& message,
                              const std::string& /*note*/) {
        show_info(title, message);
    }
    // The success box with all its notes; a reporter that knows only the one note is told where
    // the files went.
    virtual void show_success_notes(const std::string& title, const std::string& message,
                                    const SuccessNotes& notes) {
        show_success(title, message, notes.saved_to);
    }
    // Asked once, after verification and before any output takes its place, when the run would
    // replace files in the output folder that are not this patch's own earlier outputs: how many,
    // their names below the folder in plan order, and the folder as shown. The one operation that
    // waits for its answer. A reporter that asks nobody replaces them, as runs always did.
    virtual ReplaceAnswer confirm_replace(std::size_t /*count*/,
                                          const std::vector<std::string>& /*names*/,
                                          const std::string& /*folder*/) {
        return ReplaceAnswer::replace;
    }
};

}  // namespace patch_app
