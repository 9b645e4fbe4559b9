#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/progress.hpp"

namespace patch_app {

class File;

// The repeating key as a stream that can be entered at any position: any part of a patch can be
// decoded without the bytes before it.
class KeyStream {
  public:
    // Throws std::invalid_argument for an empty key.
    explicit KeyStream(std::span<const std::uint8_t> key);

    // Combines data, which starts at stream_position in the whole stream, with the key.
    void apply(std::span<std::uint8_t> data, std::uint64_t stream_position) const;
    void apply(std::span<std::byte> data, std::uint64_t stream_position) const;

  private:
    std::size_t key_length_;
    // the key repeated, so that the key stream for any run of up to one block, starting at any
    // key position, is one contiguous slice
    std::vector<std::uint8_t> pattern_;
};

// Combines every byte of the input with the repeating key (exclusive-or) into the output.
// Its own inverse. Throws std::invalid_argument for an empty key and std::system_error (or
// another std::exception) on I/O failure.
void xor_stream(const std::filesystem::path& input_file_path,
                const std::filesystem::path& output_file_path,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size = 1048576,
                const ProgressCallback& progress_callback = {});

// The same into output, a file the caller opened for writing and keeps: written from its current
// position on, and left open.
void xor_stream(const std::filesystem::path& input_file_path, File& output,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size = 1048576,
                const ProgressCallback& progress_callback = {});

}  // namespace patch_app
