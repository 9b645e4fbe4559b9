#pragma once

#include <functional>
#include <utility>

namespace patch_app {

// A value that a widget shows: set() updates the widget, and an editable widget writes its
// edits back with take_from_view() so the two never drift apart. UI thread only.
template <typename T>
class BoundValue {
  public:
    explicit BoundValue(T initial = {}) : value_(std::move(initial)) {}

    const T& get() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        if (show_) {
            show_(value_);
        }
    }

    // The widget already shows the value, so it is not pushed back (that would move the cursor).
    void take_from_view(T value) { value_ = std::move(value); }

    void bind(std::function<void(const T&)> show) {
        show_ = std::move(show);
        show_(value_);
    }

  private:
    T value_;
    std::function<void(const T&)> show_;
};

}  // namespace patch_app
