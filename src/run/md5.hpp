#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace patch_app {

// Lowercase hexadecimal MD5 of the file, or nothing when no file exists at the path.
// Read errors throw.
std::optional<std::string> calculate_md5(const std::filesystem::path& path);

}  // namespace patch_app
