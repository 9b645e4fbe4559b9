#pragma once

#include <filesystem>

#include "engine/progress.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {

// Writes the plain patch archive (ZIP, Deflate, ZIP64 where sizes need it, UTF-8 names): every
// copied file at the root under its name, and for every rebuilt archive a folder named after it
// that holds the replaced entries' new data under the names the rebuild looks for. Streams from
// the modded folder; progress is the fraction of bytes written.
void write_patch_zip(const std::filesystem::path& zip_path, const PatchPlan& plan,
                     const std::filesystem::path& modded_dir,
                     const ProgressCallback& progress_callback = {});

}  // namespace patch_app
