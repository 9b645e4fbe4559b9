#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/dat_index.hpp"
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

// The size of the archive that rebuild_dat writes from this index, where replacement_size gives
// the size of an entry's replacement, or nothing when the entry keeps its own bytes. Nothing when
// the archive would be too large to address.
std::optional<std::uint64_t> rebuilt_dat_size(
    const DatIndex& index,
    const std::function<std::optional<std::int64_t>(const DatEntry&)>& replacement_size);

}  // namespace patch_app
