/*
 * Picks the configuration file that applies and turns the default paths written in it into paths
 * usable from the current folder. A ConfigLocation comes first, from the working and program
 * folders; config_beside_patch may then offer another in its place, and the chosen one is passed
 * on together with the loaded configuration. Defaults are judged as written, then on the disk, and
 * joined to the configuration's folder last. Each call looks at the disk afresh.
 */
#include "run/config/config_location.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "run/config/default_inputs.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace patch_app {
namespace {

// A folder that cannot be looked into counts as holding one: loading it then says why.
bool holds_config(const std::filesystem::path& config_file) {
    // A file that is simply missing leaves error clear, so the second half is true only when the
    // look itself failed, for example for want of permission on the folder.
    std::error_code error;
    return std::filesystem::exists(config_file, error) || error;
}

// Whether any name of the relative folder, taken from the configuration's folder one more at a
// time, is a link; what does not exist yet is none.
bool passes_through_link(const std::filesystem::path& folder, const std::string& relative) {
    std::filesystem::path at = folder;
    for (const std::filesystem::path& name : path_from_utf8(relative)) {
        if (name.empty()) {
            continue;  // a trailing separator
        }
        // For "../out" this tests folder/.. and then folder/../out; the starting folder itself is
        // never tested.
        at /= name;
        if (is_link(at)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ConfigLocation locate_config(const std::filesystem::path& working_dir,
                             const std::filesystem::path& program_dir) {
    const std::filesystem::path working_file = working_dir / kConfigFileName;
    // With no program folder to turn to, the working folder's file is the answer whether it exists
    // or not.
    if (holds_config(working_file) || program_dir.empty()) {
        return {working_file, working_dir, false};
    }
    const std::filesystem::path program_file = program_dir / kConfigFileName;
    if (holds_config(program_file)) {
        return {program_file, program_dir, true};
    }
    return {working_file, working_dir, false};
}

std::optional<ConfigLocation> config_beside_patch(const ConfigLocation& located,
                                                  const std::filesystem::path& patch_file) {
    if (holds_config(located.file)) {
        return std::nullopt;
    }
    // A bare file name such as "a.patch" has the parent "", which ConfigLocation reads as the
    // current folder.
    const std::filesystem::path patch_folder = patch_file.parent_path();
    const std::filesystem::path patch_config = patch_folder / kConfigFileName;
    if (!holds_config(patch_config)) {
        return std::nullopt;
    }
    return ConfigLocation{patch_config, patch_folder, false, true};
}

std::string beside_config(const ConfigLocation& location, const std::string& path) {
    // An empty path must stay empty: joined to "game" it would become "game/" and name a folder
    // nobody gave.
    if (location.folder.empty() || path.empty()) {
        return path;
    }
    // An absolute path replaces the folder when joined, so it comes through unchanged but for its
    // separators.
    return path_to_utf8((location.folder / path_from_utf8(path)).make_preferred());
}

std::vector<RefusedDefault> located_refused_defaults(const PatchConfig& config,
                                                     const ConfigLocation& location) {
    std::vector<RefusedDefault> refused = refused_defaults(config);
    const struct {
        DefaultField field;
        const char* key;
        const std::string& value;
    } folders[] = {
        {DefaultField::source_dir, "default_source_dir", config.default_source_dir},
        {DefaultField::target_dir, "default_target_dir", config.default_target_dir},
    };
    for (const auto& folder : folders) {
        // A field refused for its text keeps that reason and is not looked up on the disk, so it
        // appears once in the list.
        const bool already = std::any_of(refused.begin(), refused.end(),
                                         [&](const auto& r) { return r.field == folder.field; });
        if (!already && passes_through_link(location.folder, folder.value)) {
            refused.push_back(
                {folder.field, folder.key, folder.value, DefaultPathProblem::through_link});
        }
    }
    // in field order, as refused_defaults gives them
    std::stable_sort(refused.begin(), refused.end(),
                     [](const RefusedDefault& a, const RefusedDefault& b) {
                         return static_cast<int>(a.field) < static_cast<int>(b.field);
                     });
    return refused;
}

RunInputs located_run_inputs(const PatchConfig& config, const ConfigLocation& location) {
    // The built-in defaults that replace refused ones are joined to the configuration's folder
    // below like the configured ones.
    RunInputs inputs = default_run_inputs(config, located_refused_defaults(config, location));
    inputs.patch_file = beside_config(location, inputs.patch_file);
    inputs.source_dir = beside_config(location, inputs.source_dir);
    inputs.target_dir = beside_config(location, inputs.target_dir);
    return inputs;
}

std::filesystem::path running_program_folder() {
#ifdef _WIN32
    // The path may be longer than MAX_PATH; the buffer grows until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A path that does not fit is cut off and the buffer's full size returned, so only a
        // smaller length means a whole path; 260 characters grow to 520, then 1040.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    // Linux names the running program here, its links followed; elsewhere the answer is unknown.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
#endif
}

}  // namespace patch_app
