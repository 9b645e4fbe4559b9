#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dat_archive.hpp"
#include "run/config/config.hpp"

namespace patch_app {

// Whether a path text from the patch's configuration, taken relative to a folder, stays inside
// it. It must not be absolute or carry a drive or root prefix ("/x", "\x", "C:x", or "1:x": the
// path library on Windows takes any one character before the colon for a drive; on every
// platform), must hold no NUL, and ".." must never climb above the folder; '/' and '\' both
// separate, and a component of dots and spaces only (other than ".") counts as "..", since
// Windows drops trailing dots and spaces.
bool stays_inside_folder(std::string_view relative_path);

// The same, and the path names something below the folder rather than the folder itself.
bool names_entry_inside_folder(std::string_view relative_path);

// The file name of the first "output_structure" entry whose file name or folder would reach
// outside the output folder, whose folder is not text, whose file name or folder Windows would
// not take as it is (a colon for a drive or a stream, a device name such as CON or COM1, one of
// < > " | ? * or a control character such as a tab, trailing dots or spaces; refused on every
// platform, since a patch made on one is applied on another), or, for a rebuild, whose replacement
// folder would reach outside the workspace; nothing when the whole plan is sound.
std::optional<std::string> find_invalid_output_path(const std::vector<PlanEntry>& output_structure);

// The workspace folder that holds a rebuilt archive's replacement entries: the file name without
// its ".dat" ending.
std::string rebuild_folder_name(const std::string& filename);

// A relative path with '/' between its components ('\' separates too), empty and "." components
// dropped and ".." taking one back: how "output_checksums" names an output file.
std::string normal_relative_path(std::string_view relative_path);

// Where one output plan entry's file goes and where its bytes come from.
struct PlannedOutput {
    std::string filename;  // as the configuration names it
    OutputEntry entry;
    std::filesystem::path target_out_dir;  // the output folder joined with the entry's folder
    std::filesystem::path target_file_path;
    std::filesystem::path extracted_file;   // copy: the unpacked file
    std::filesystem::path source_dat;       // rebuild: the user's archive
    std::filesystem::path patch_files_dir;  // rebuild: its replacement entries
    std::string relative_path;              // below the output folder, as normal_relative_path
    // The size of the file the entry writes, in bytes; nothing when it writes none or the size
    // cannot be known before writing.
    std::optional<std::uint64_t> expected_size;
    // What replacing the earlier file at target_file_path gives back, in whole blocks.
    std::uint64_t freed_bytes = 0;
    // rebuild, once the sizes are known: whether the patch holds its replacement folder, and then
    // each replacement's size as the patch's directory gives it; unpacking must bring exactly
    // these, or the patch is damaged.
    std::optional<bool> patch_replaces;
    ReplacementSizes replacement_sizes;

    bool writes() const { return entry.copies() || entry.rebuilds(); }
};
// temp_dir may be empty: the workspace paths are then relative to the workspace.
PlannedOutput plan_output(const PlanEntry& planned, const std::filesystem::path& source_dir,
                          const std::filesystem::path& target_dir,
                          const std::filesystem::path& temp_dir);

// One listed source file and the digest it must have.
struct PlannedSource {
    const ExpectedDigest* expected = nullptr;  // points into the configuration
    std::filesystem::path path;
};

// A run resolved once, before anything is written: every file it reads and every output's
// final place, kind and size. The checks before writing and the writing itself follow it.
struct RunPlan {
    std::filesystem::path patch_file;
    std::filesystem::path source_dir;
    std::filesystem::path target_dir;
    std::vector<PlannedSource> sources;
    std::vector<PlannedOutput> outputs;  // in plan order; workspace paths relative to it
    // The decoded patch and every unpacked member, in whole blocks; nothing when the patch's
    // directory cannot be read, as with a wrong password.
    std::optional<std::uint64_t> temp_bytes;
};

}  // namespace patch_app
