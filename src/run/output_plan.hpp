#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/config.hpp"

namespace patch_app {

// Whether a path text from the patch's configuration, taken relative to a folder, stays inside
// it. It must not be absolute or carry a drive or root prefix ("/x", "\x", "C:x", on every
// platform), must hold no NUL, and ".." must never climb above the folder; '/' and '\' both
// separate, and a component of dots and spaces only (other than ".") counts as "..", since
// Windows drops trailing dots and spaces.
bool stays_inside_folder(std::string_view relative_path);

// The same, and the path names something below the folder rather than the folder itself.
bool names_entry_inside_folder(std::string_view relative_path);

// The file name of the first "output_structure" entry whose file name or folder would reach
// outside the output folder, whose folder is not text, or, for a rebuild, whose replacement
// folder would reach outside the workspace; nothing when the whole plan is sound.
std::optional<std::string> find_invalid_output_path(const Config& output_structure);

}  // namespace patch_app
