#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace patch_app {

using Config = nlohmann::ordered_json;

inline constexpr const char* kConfigFileName = "patch_app_config.json";

// Reads the configuration; a missing file gives an empty object, any failure prints
// "Error loading config: {error}" on standard output and gives an empty object too.
Config load_config(const std::filesystem::path& config_path = kConfigFileName);

// The text under key, or fallback when the key is absent or not text (or the configuration is
// not an object).
std::string config_text(const Config& config, const char* key, const std::string& fallback);

// How one "output_structure" value is read: an object gives its "dir" and "type" ("" and
// "copy" by default); anything else is the folder itself, and the type is "rebuild" for
// names ending in ".dat", else "copy". A folder that is not text cannot name a place in the
// output folder: sub_dir_is_text tells the run to refuse the plan. A "type" that is not text
// reads as "", a type that produces nothing.
struct OutputEntry {
    std::string sub_dir;
    std::string process_type;
    bool sub_dir_is_text = true;
};
OutputEntry interpret_output_entry(const std::string& filename, const Config& value);

}  // namespace patch_app
