#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/archive_comparison.hpp"
#include "tools/maker_log.hpp"

namespace patch_app {

// One file that the patch makes in the output folder.
struct PlannedFile {
    enum class Type { copy, rebuild };
    std::string relative_path;  // in the modded folder: UTF-8, '/' between folders
    std::string name;           // the output plan's key: the bare file name
    std::string dir;            // its folder under the output folder, "" for the top
    Type type = Type::copy;
    std::vector<ReplacedEntry> replaced_entries;  // rebuild only
};

// Sorted by relative_path.
using PatchPlan = std::vector<PlannedFile>;

// Compares the two folders and decides how each new or changed file of the modded folder reaches
// the output: a rebuild of the user's archive, or a copy from the patch. Unchanged files are left
// out; files missing from the modded folder are reported as warnings, since a patch cannot delete.
// Throws PatchMakerError when the difference cannot be expressed as a patch.
PatchPlan plan_patch(const std::filesystem::path& original_dir,
                     const std::filesystem::path& modded_dir, MakerLog& log);

// A path relative to a folder as UTF-8 with '/' between folders.
std::string generic_utf8(const std::filesystem::path& relative_path);

}  // namespace patch_app
