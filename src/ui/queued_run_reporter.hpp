#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "run/run_reporter.hpp"

namespace patch_app {

// A run's reports as signals. It lives on the UI thread and is called from the worker: whoever
// connects with a queued connection receives each report, its arguments copied, on its own
// thread and in order; once the receiver is gone, nothing arrives.
class QueuedRunReporter final : public QObject, public RunReporter {
    Q_OBJECT

  public:
    using QObject::QObject;

    void update_status(const std::string& text) override;
    void update_progress(double fraction) override;
    void show_error(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;
    void show_failure(const std::string& title, const std::string& message,
                      const FailureNotes& notes) override;
    void show_success(const std::string& title, const std::string& message,
                      const std::string& note) override;
    void show_success_notes(const std::string& title, const std::string& message,
                            const SuccessNotes& notes) override;
    void finish_run() override;
    // Emits replace_asked and waits until answer_replace gives the answer, or until a stop is
    // requested through the token given to listen_for_stop, which keeps the files.
    ReplaceAnswer confirm_replace(std::size_t count, const std::vector<std::string>& names,
                                  const std::string& folder) override;

    // The stop that ends a wait for an answer: the window that would answer may be gone.
    void listen_for_stop(std::stop_token stop);
    // From any thread: the answer to the question replace_asked put.
    void answer_replace(ReplaceAnswer answer);

  signals:
    void status_updated(const QString& text);
    void progress_updated(double fraction);
    void error_shown(const QString& title, const QString& message);
    void info_shown(const QString& title, const QString& message);
    void failure_shown(const QString& title, const QString& message, const QString& advice,
                       const QString& details);
    void success_shown(const QString& title, const QString& message, const QString& note);
    void success_notes_shown(const QString& title, const QString& message, const QString& saved_to,
                             const QString& next_step, const QString& output_folder);
    void run_finished();
    void replace_asked(qulonglong count, const QStringList& names, const QString& folder);

  private:
    std::mutex answer_mutex_;
    std::condition_variable answered_;
    std::optional<ReplaceAnswer> answer_;
    std::stop_token stop_;
};

}  // namespace patch_app
