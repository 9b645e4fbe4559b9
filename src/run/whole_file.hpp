#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace patch_app {

// The whole of an ordinary file that holds at most limit bytes (a whole number of MiB). Throws
// std::exception, its text in Chinese naming the file, when a folder, a pipe, a device or the like
// is at path, since reading those may block or never end, and when the file holds more than
// limit bytes. Its size is not trusted: no more than limit + 1 bytes are read, so a file that
// grows meanwhile is refused too.
std::string read_whole_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace patch_app
