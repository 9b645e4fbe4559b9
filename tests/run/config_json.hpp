#pragma once

// Configurations that tests write as JSON, read through the program's own reader.

#include <nlohmann/json.hpp>

#include <vector>

#include "run/config/config.hpp"

namespace patch_app::testing {

using ConfigJson = nlohmann::ordered_json;

inline PatchConfig typed_config(const ConfigJson& config) {
    return read_config_text(config.dump());
}

// An "output_structure" value as the run reads it.
inline std::vector<PlanEntry> typed_plan(const ConfigJson& output_structure) {
    return typed_config(ConfigJson{{"output_structure", output_structure}}).output_structure;
}

}  // namespace patch_app::testing
