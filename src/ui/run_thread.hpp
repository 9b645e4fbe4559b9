#pragma once

#include <QThread>
#include <atomic>
#include <stop_token>

#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "ui/queued_run_reporter.hpp"

namespace patch_app {

// One run on a thread of its own, owned by the window. Its inputs are copied in once; its
// reports leave through reporter(); a stop request ends it at its next chunk or file.
class RunThread final : public QThread {
    Q_OBJECT

  public:
    RunThread(RunInputs inputs, PatchConfig config, QObject* parent);
    // Stops the run and waits for it: a window may close while its run winds down.
    ~RunThread() override;

    // Starts the thread; false when the system could not create it.
    bool start_run();

    QueuedRunReporter& reporter() { return reporter_; }
    void request_stop() { stop_.request_stop(); }

  protected:
    void run() override;

  private:
    RunInputs inputs_;
    PatchConfig config_;
    QueuedRunReporter reporter_;
    std::stop_source stop_;
    std::atomic<bool> began_{false};
};

}  // namespace patch_app
