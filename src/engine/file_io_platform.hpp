#pragma once

// What file_io.cpp shares with the one platform file the build chooses (file_io_posix.cpp or
// file_io_windows.cpp). Private to the engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/file_io.hpp"

namespace patch_app::file_io_detail {

// One system call moves at most this much, which every platform accepts as a count.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// How many fresh names are tried before a creation gives up.
inline constexpr int kNameAttempts = 100;

std::string quoted(const std::filesystem::path& path);

// count random lowercase hexadecimal digits, for names no one else has taken
std::string random_hex(int count);

// The system's own in-place copy: returns how much it copied before it declined the pair of
// files, which only happens when may_decline; 0 where the system has none.
std::uint64_t copy_by_system(const File& source, std::uint64_t source_offset, File& target,
                             std::uint64_t target_offset, std::uint64_t length, bool may_decline);

}  // namespace patch_app::file_io_detail
