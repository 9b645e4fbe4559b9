/*
 * Passes what a run reports on to the window by emitting one Qt signal per call, with std::string
 * text taken as UTF-8 and turned into QString. The question about replacing files also needs a
 * reply: confirm_replace emits it and blocks its thread until answer_replace stores an answer from
 * another thread. The mutex guards both that answer and the stop token that can end the wait.
 */
#include "ui/queued_run_reporter.hpp"

#include <chrono>
#include <utility>

namespace patch_app {

void QueuedRunReporter::update_status(const std::string& text) {
    emit status_updated(QString::fromStdString(text));
}

void QueuedRunReporter::update_progress(double fraction) {
    emit progress_updated(fraction);
}

void QueuedRunReporter::show_error(const std::string& title, const std::string& message) {
    emit error_shown(QString::fromStdString(title), QString::fromStdString(message));
}

void QueuedRunReporter::show_info(const std::string& title, const std::string& message) {
    emit info_shown(QString::fromStdString(title), QString::fromStdString(message));
}

void QueuedRunReporter::show_failure(const std::string& title, const std::string& message,
                                     const FailureNotes& notes) {
    emit failure_shown(QString::fromStdString(title), QString::fromStdString(message),
                       QString::fromStdString(notes.advice), QString::fromStdString(notes.details));
}

void QueuedRunReporter::show_success(const std::string& title, const std::string& message,
                                     const std::string& note) {
    emit success_shown(QString::fromStdString(title), QString::fromStdString(message),
                       QString::fromStdString(note));
}

void QueuedRunReporter::show_success_notes(const std::string& title, const std::string& message,
                                           const SuccessNotes& notes) {
    emit success_notes_shown(QString::fromStdString(title), QString::fromStdString(message),
                             QString::fromStdString(notes.saved_to),
                             QString::fromStdString(notes.next_step),
                             QString::fromStdString(notes.output_folder));
}

void QueuedRunReporter::finish_run() {
    emit run_finished();
}

ReplaceAnswer QueuedRunReporter::confirm_replace(std::size_t count,
                                                 const std::vector<std::string>& names,
                                                 const std::string& folder) {
    std::unique_lock lock(answer_mutex_);
    // Drops an answer that came in after an earlier question was ended by a stop; left in place,
    // it would answer this one.
    answer_.reset();
    QStringList shown;
    for (const std::string& name : names) {
        shown.append(QString::fromStdString(name));
    }
    // The lock is still held here, so an answer given at once from another thread waits until
    // wait_for releases it and cannot be missed. A slot must not answer directly on this same
    // thread.
    emit replace_asked(static_cast<qulonglong>(count), shown, QString::fromStdString(folder));
    // a stop must not wait for a window that may never answer
    constexpr std::chrono::milliseconds kStopPoll(50);
    while (!answer_) {
        // An answer already stored wins over a stop. Nothing notifies the condition variable on a
        // stop, so it is noticed at the next wake, within about 50 ms.
        if (stop_.stop_requested()) {
            return ReplaceAnswer::cancel;
        }
        answered_.wait_for(lock, kStopPoll);
    }
    return *std::exchange(answer_, std::nullopt);
}

void QueuedRunReporter::listen_for_stop(std::stop_token stop) {
    std::scoped_lock lock(answer_mutex_);
    stop_ = std::move(stop);
}

void QueuedRunReporter::answer_replace(ReplaceAnswer answer) {
    {
        std::scoped_lock lock(answer_mutex_);
        answer_ = answer;
    }
    answered_.notify_all();
}

}  // namespace patch_app
