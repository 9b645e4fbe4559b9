#pragma once

#include <functional>

namespace patch_app {

// Receives the fraction (0..1) of a routine's own work that is done.
using ProgressCallback = std::function<void(double)>;

}  // namespace patch_app
