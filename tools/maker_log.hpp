#pragma once

#include <string>

namespace patch_app {

// What the maker tells its author while it works: the terminal, or a test's record.
class MakerLog {
  public:
    virtual ~MakerLog() = default;
    // A stage of the work begins; progress() reports on it until the next one.
    virtual void step(const std::string& text) = 0;
    // Fraction (0..1) of the current stage that is done.
    virtual void progress(double fraction) = 0;
    // Something the author should know that does not stop the work.
    virtual void warning(const std::string& text) = 0;
};

}  // namespace patch_app
