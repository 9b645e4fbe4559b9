#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/progress.hpp"

namespace patch_app {

// Combines every byte of the input with the repeating key (exclusive-or) into the output.
// Its own inverse. Throws std::invalid_argument for an empty key and std::system_error (or
// another std::exception) on I/O failure.
void xor_stream(const std::filesystem::path& input_file_path,
                const std::filesystem::path& output_file_path,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size = 1048576,
                const ProgressCallback& progress_callback = {});

}  // namespace patch_app
