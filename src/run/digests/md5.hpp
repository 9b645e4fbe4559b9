#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace patch_app {

// Lowercase hexadecimal MD5 of the file, or nothing when no file exists at the path.
// Read errors throw.
std::optional<std::string> calculate_md5(const std::filesystem::path& path);

// The same, giving up with nothing between two blocks once stop is requested.
std::optional<std::string> calculate_md5(const std::filesystem::path& path, std::stop_token stop);

}  // namespace patch_app
