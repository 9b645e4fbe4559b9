#pragma once

// Whole-file reads and writes for every layer's tests.

#include <filesystem>
#include <string>

namespace patch_app::testing {

// Creates the folders above path as needed; a failure to write fails the test.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// A file that cannot be read fails the test and reads as empty.
std::string read_file(const std::filesystem::path& path);

}  // namespace patch_app::testing
