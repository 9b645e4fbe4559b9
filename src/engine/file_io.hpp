#pragma once

// The engine's one platform helper: everything that differs between Windows and POSIX
// (opening files, positioned I/O, kernel copies, renaming over a file, UTF-8 paths) lives
// behind this header.

#include <filesystem>
#include <string>
#include <string_view>

namespace patch_app {

// Paths travel as UTF-8 text in the configuration, the window and messages.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace patch_app
