#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "run/config/default_inputs.hpp"
#include "run/run_inputs.hpp"

namespace patch_app {

// Which configuration file the tool reads, and the folder that its relative paths (the default
// folders, the patch file name) and the readme beside it are taken from.
struct ConfigLocation {
    std::filesystem::path file;
    // "" is the current folder: paths are then kept as written.
    std::filesystem::path folder;
    // The working folder holds none; this one lies beside the program.
    bool beside_program = false;
    // Neither holds one; this one lies beside the patch the program was started with.
    bool beside_patch = false;
};

// The working folder's patch_app_config.json where it holds one (even one that cannot be read);
// else the one beside the program, so that a program started from elsewhere (a shortcut without
// its start folder, a file dropped on it) still finds its distribution; else the working
// folder's, which then loads as not found. working_dir "" is the current folder; program_dir ""
// means the program's folder is unknown.
ConfigLocation locate_config(const std::filesystem::path& working_dir,
                             const std::filesystem::path& program_dir);

// Where the located configuration does not exist: the one beside the patch the program was
// started with (a patch dropped on a program kept elsewhere), read as if the program had started
// in the patch's folder. Nothing where that folder holds none either.
std::optional<ConfigLocation> config_beside_patch(const ConfigLocation& located,
                                                  const std::filesystem::path& patch_file);

// A path written in or beside the configuration, taken from the configuration's folder.
std::string beside_config(const ConfigLocation& location, const std::string& path);

// refused_defaults, and then the folder defaults that pass through a link on the disk, looked at
// name by name from the configuration's folder without following any: a link shipped in the
// distribution could lead anywhere. In field order.
std::vector<RefusedDefault> located_refused_defaults(const PatchConfig& config,
                                                     const ConfigLocation& location);

// default_run_inputs, taken from the configuration's folder: the defaults are checked as written,
// relative to that folder, and on the disk there, and only then placed there.
RunInputs located_run_inputs(const PatchConfig& config, const ConfigLocation& location);

// The folder of the running program's file, as the system names it; "" where it does not.
std::filesystem::path running_program_folder();

}  // namespace patch_app
