#pragma once

#include <string>

#include "run/apply_patch.hpp"
#include "run/config.hpp"

namespace patch_app {

// What the window shows before the user changes anything, and what a run without a window
// starts from: the configuration's texts, key by key, else the built-in defaults.
inline std::string default_patch_title(const PatchConfig& config) {
    return config.patch_title;
}

// The password is never part of the configuration: it stays empty here.
inline RunInputs default_run_inputs(const PatchConfig& config) {
    return RunInputs{config.patch_filename, config.default_source_dir, config.default_target_dir,
                     std::string()};
}

}  // namespace patch_app
