#pragma once

#include "tools/maker_log.hpp"

namespace patch_app {

// Tells the author on standard error what the maker does; progress as a percentage that is
// rewritten in place on a terminal and printed in steps of ten otherwise.
class TerminalLog : public MakerLog {
  public:
    TerminalLog();
    ~TerminalLog() override;
    void step(const std::string& text) override;
    void progress(double fraction) override;
    void warning(const std::string& text) override;

  private:
    void end_progress_line();

    bool interactive_;
    int shown_percent_ = -1;
    bool progress_line_open_ = false;
};

}  // namespace patch_app
