#pragma once

#include <string>

#include "run/apply_patch.hpp"
#include "run/config.hpp"

namespace patch_app {

// What the window shows before the user changes anything, and what a run without a window
// starts from: the configuration's texts, key by key, else the built-in defaults.
inline std::string default_patch_title(const Config& config) {
    return config_text(config, "patch_title", kDefaultPatchTitle);
}

// The password is never part of the configuration: it stays empty here.
inline RunInputs default_run_inputs(const Config& config) {
    return RunInputs{config_text(config, "patch_filename", kDefaultPatchFilename),
                     config_text(config, "default_source_dir", kDefaultSourceDir),
                     config_text(config, "default_target_dir", kDefaultTargetDir), std::string()};
}

}  // namespace patch_app
