#include "ui/queued_run_reporter.hpp"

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

void QueuedRunReporter::finish_run() {
    emit run_finished();
}

}  // namespace patch_app
