#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <string>

#include "run/run_reporter.hpp"
#include "ui/patch_app_gui.hpp"

namespace patch_app {

// Turns each report of a run into one action queued on the UI thread, its arguments copied.
// Actions for a window that no longer exists are dropped, so a run may outlive its window.
class QueuedRunReporter final : public RunReporter {
  public:
    explicit QueuedRunReporter(QPointer<PatchAppGUI> gui);

    void update_status(const std::string& text) override;
    void update_progress(double fraction) override;
    void show_error(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;
    void finish_run() override;

    void post_status(QString text) const;
    void post_progress(double fraction) const;
    void post_error(QString title, QString message) const;
    void post_info(QString title, QString message) const;

  private:
    void post(std::function<void(PatchAppGUI&)> action) const;

    QPointer<PatchAppGUI> gui_;
};

}  // namespace patch_app
