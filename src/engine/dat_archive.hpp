#pragma once

#include <filesystem>
#include <string>

#include "engine/file_io.hpp"
#include "engine/progress.hpp"

namespace patch_app {

struct RebuildResult {
    bool success;
    std::string message;  // UTF-8
};

// Writes a new "PS_FS_V1" archive from the source, taking each entry's bytes from a file of the
// same name in patch_files_dir when one exists. Never throws.
RebuildResult rebuild_dat(const std::filesystem::path& source_dat_path,
                          const std::filesystem::path& target_dat_path,
                          const std::filesystem::path& patch_files_dir,
                          const ProgressCallback& progress_callback = {});

// The same with the way entries are copied fixed, so that both ways can be compared.
RebuildResult rebuild_dat(const std::filesystem::path& source_dat_path,
                          const std::filesystem::path& target_dat_path,
                          const std::filesystem::path& patch_files_dir,
                          const ProgressCallback& progress_callback, CopyMethod copy_method);

}  // namespace patch_app
