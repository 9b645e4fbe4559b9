#pragma once

#include <string>

namespace patch_app {

// How a run reaches whoever shows it. The window posts each call to its UI thread; tests record.
// Every operation may be called from the worker thread and must return without waiting.
class RunReporter {
  public:
    virtual ~RunReporter() = default;
    virtual void update_status(const std::string& text) = 0;
    virtual void update_progress(double fraction) = 0;  // 0..1 of the whole run
    virtual void show_error(const std::string& title, const std::string& message) = 0;
    virtual void show_info(const std::string& title, const std::string& message) = 0;
    // The run's last act on every path: Generate may be used again.
    virtual void finish_run() = 0;
};

}  // namespace patch_app
