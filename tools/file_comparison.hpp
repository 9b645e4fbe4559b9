#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/file_io.hpp"

namespace patch_app {

// Whether length bytes at two places hold the same data. Streams; a range that runs past the end
// of its file counts as different.
bool ranges_equal(const File& left, std::uint64_t left_offset, const File& right,
                  std::uint64_t right_offset, std::uint64_t length);

// Whether length bytes from offset are all zero; a range past the end counts as not zero.
bool range_is_zero(const File& file, std::uint64_t offset, std::uint64_t length);

// The offset of the first byte at which two files differ (the shorter file's size when one is a
// prefix of the other), or nothing when they are equal. Streams both files.
std::optional<std::uint64_t> find_first_difference(const std::filesystem::path& left,
                                                   const std::filesystem::path& right);

// Whether the file holds needle anywhere. Streams; needle must not be empty.
bool file_contains(const std::filesystem::path& path, std::string_view needle);

}  // namespace patch_app
