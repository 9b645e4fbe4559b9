#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/config/config.hpp"
#include "run/run_inputs.hpp"

namespace patch_app {

// What the window shows before the user changes anything, and what a run without a window
// starts from: the configuration's texts, key by key, else the built-in defaults.
inline std::string default_patch_title(const PatchConfig& config) {
    return config.patch_title;
}

// The three fields a configuration gives a default for.
enum class DefaultField { patch_file, source_dir, target_dir };

// Why a configured default may not be used.
enum class DefaultPathProblem {
    network_or_device,
    absolute,
    colon,
    beyond_parent,
    not_plain,     // a folder default other than "name/…" or "../name"
    hidden_name,   // a folder default with a name that starts with a dot
    through_link,  // a folder default that passes through a link on the disk
};

// A configured default that may not be used as it stands: the configuration comes from whoever
// made the distribution, and a default is used without the user choosing it.
struct RefusedDefault {
    DefaultField field;
    std::string key;    // the configuration's key, e.g. "default_target_dir"
    std::string value;  // as configured
    DefaultPathProblem problem;
    bool operator==(const RefusedDefault&) const = default;
};

// Why text may not stand as the field's default, or nothing when it may. Refused on every
// platform, in either system's syntax: an absolute path, a network or device path, any colon
// (a drive, a drive-relative path, a data stream). The folders are used without the user
// choosing them, so they stay plain: names inside the distribution's folder, or one ".."
// followed by exactly one name ("../chinese"), and no name that starts with a dot. Links on the
// way are looked for on the disk, by located_refused_defaults.
std::optional<DefaultPathProblem> default_path_problem(DefaultField field, std::string_view text);

// The configuration's defaults that may not be used, in field order.
std::vector<RefusedDefault> refused_defaults(const PatchConfig& config);

// The password is never part of the configuration: it stays empty here. A refused default is
// replaced by the built-in one.
RunInputs default_run_inputs(const PatchConfig& config);
// The same with the refused defaults given.
RunInputs default_run_inputs(const PatchConfig& config, const std::vector<RefusedDefault>& refused);

}  // namespace patch_app
