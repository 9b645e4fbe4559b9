#pragma once

#include <string>

#include "run/apply_patch.hpp"
#include "run/config.hpp"

namespace patch_app {

// What the window shows before the user changes anything, and what a run without a window
// starts from: the configuration's texts, key by key, else the built-in defaults.
inline std::string default_patch_title(const Config& config) {
    return config_text(config, "patch_title", "补丁应用工具");
}

// The password is never part of the configuration: it stays empty here.
inline RunInputs default_run_inputs(const Config& config) {
    return RunInputs{config_text(config, "patch_filename", "patch.dat"),
                     config_text(config, "default_source_dir", "../sour"),
                     config_text(config, "default_target_dir", "../chinese"), std::string()};
}

}  // namespace patch_app
