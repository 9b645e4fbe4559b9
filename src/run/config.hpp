#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace patch_app {

using Config = nlohmann::ordered_json;

inline constexpr const char* kConfigFileName = "patch_app_config.json";

// What stands for "patch_title", "patch_filename", "default_source_dir" and
// "default_target_dir" where the configuration has no text of its own.
inline constexpr const char* kDefaultPatchTitle = "补丁应用工具";
inline constexpr const char* kDefaultPatchFilename = "patch.dat";
inline constexpr const char* kDefaultSourceDir = "../sour";
inline constexpr const char* kDefaultTargetDir = "../chinese";

// Reads the configuration; a missing file gives an empty object, any failure prints
// "Error loading config: {error}" on standard output and gives an empty object too.
Config load_config(const std::filesystem::path& config_path = kConfigFileName);

// The text under key, or fallback when the key is absent or not text (or the configuration is
// not an object).
std::string config_text(const Config& config, const char* key, const std::string& fallback);

// The output entry types that produce a file; any other type produces nothing.
inline constexpr std::string_view kCopyType = "copy";
inline constexpr std::string_view kRebuildType = "rebuild";

// The ending (case-sensitive) of a data archive's file name.
inline constexpr std::string_view kDatFileEnding = ".dat";

// The type an entry in the short form ("name": "folder") takes from its file name: data
// archives are rebuilt, everything else is copied.
std::string_view short_form_process_type(std::string_view filename);

// How one "output_structure" value is read: an object gives its "dir" and "type" ("" and
// "copy" by default); anything else is the folder itself, with the short form's type. A folder
// that is not text cannot name a place in the output folder: sub_dir_is_text tells the run to
// refuse the plan. A "type" that is not text reads as "", a type that produces nothing.
struct OutputEntry {
    std::string sub_dir;
    std::string process_type;
    bool sub_dir_is_text = true;

    bool copies() const { return process_type == kCopyType; }
    bool rebuilds() const { return process_type == kRebuildType; }
};
OutputEntry interpret_output_entry(const std::string& filename, const Config& value);

}  // namespace patch_app
