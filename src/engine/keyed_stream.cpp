/*
 * Combines a file with a repeating key by exclusive-or. Both xor_stream overloads check their
 * arguments, open the input and refuse an output that is the same file, then leave the work to
 * combine, which reads a piece, changes it in place and writes it. KeyStream keeps no position of
 * its own: combine passes the absolute offset with each piece, so the key stays aligned however
 * the reads are cut.
 */
#include "engine/keyed_stream.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/file_io.hpp"

namespace patch_app {

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kLane = 64;

// A fixed trip count over non-aliasing pointers is what the compiler vectorises at -O2.
void xor_lane(std::uint8_t* __restrict data, const std::uint8_t* __restrict pattern) {
    for (std::size_t j = 0; j < kLane; ++j) {
        data[j] ^= pattern[j];
    }
}

void xor_bytes(std::uint8_t* data, const std::uint8_t* pattern, std::size_t count) {
    std::size_t i = 0;
    // Whole lanes first, then single bytes: for 150 bytes, lanes at 0 and 64, then the last 22 one
    // at a time.
    for (; i + kLane <= count; i += kLane) {
        xor_lane(data + i, pattern + i);
    }
    for (; i < count; ++i) {
        data[i] ^= pattern[i];
    }
}

}  // namespace

KeyStream::KeyStream(std::span<const std::uint8_t> key) : key_length_(key.size()) {
    if (key.empty()) {
        throw std::invalid_argument("KeyStream: the key must not be empty");
    }
    // phase in apply is at most key_length_ - 1 and a step at most kBlockSize, so with the extra
    // key length no slice runs past the pattern.
    pattern_.resize(kBlockSize + key_length_);
    std::copy(key.begin(), key.end(), pattern_.begin());
    // doubling copies: the pattern is built anew for every stream, small ones included
    for (std::size_t filled = key_length_; filled < pattern_.size(); filled *= 2) {
        // filled is a whole multiple of the key length on each pass, so copying from the front
        // continues the repetition: a 3-byte key fills 3, 6, 12 and so on. step never exceeds
        // filled, so source and target do not overlap.
        const std::size_t step = std::min(filled, pattern_.size() - filled);
        std::memcpy(pattern_.data() + filled, pattern_.data(), step);
    }
}

void KeyStream::apply(std::span<std::uint8_t> data, std::uint64_t stream_position) const {
    auto phase = static_cast<std::size_t>(stream_position % key_length_);
    while (!data.empty()) {
        const std::size_t step = std::min(data.size(), kBlockSize);
        xor_bytes(data.data(), pattern_.data() + phase, step);
        // With a 5-byte key, position 12 starts at phase 2; after a full block of 65536 bytes the
        // next phase is (2 + 65536) % 5 = 3.
        phase = (phase + step) % key_length_;
        data = data.subspan(step);
    }
}

void KeyStream::apply(std::span<std::byte> data, std::uint64_t stream_position) const {
    apply(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()), stream_position);
}

namespace {

void check_arguments(std::span<const std::uint8_t> key_bytes, std::size_t chunk_size) {
    if (key_bytes.empty()) {
        throw std::invalid_argument("xor_stream: the key must not be empty");
    }
    // With a chunk size of 0, combine would stop on its first pass and leave an empty output that
    // looks like success.
    if (chunk_size == 0) {
        throw std::invalid_argument("xor_stream: chunk_size must not be 0");
    }
}

void refuse_the_input_as_output(const std::filesystem::path& input_file_path,
                                const std::filesystem::path& output_file_path) {
    if (same_file(input_file_path, output_file_path)) {
        throw std::invalid_argument("xor_stream: '" + path_to_utf8(output_file_path) +
                                    "' is the input itself and would be emptied before reading");
    }
}

void combine(File& input, File& output, std::span<const std::uint8_t> key_bytes,
             std::size_t chunk_size, const ProgressCallback& progress_callback) {
    const std::uint64_t total = input.size();
    const KeyStream key_stream(key_bytes);
    // a chunk moves in pieces that stay in the processor's cache between read, combine and
    // write; larger pieces make every byte travel to memory and back once more
    std::vector<std::uint8_t> buffer(std::min(
        {chunk_size, kPieceSize, static_cast<std::size_t>(std::max<std::uint64_t>(total, 1))}));
    std::uint64_t position = 0;
    for (;;) {
        std::size_t chunk_done = 0;
        // what is added to the file meanwhile is left out: it may never stop growing
        while (chunk_done < chunk_size && position < total) {
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
                {buffer.size(), chunk_size - chunk_done, total - position}));
            const std::span<std::uint8_t> piece = std::span(buffer).first(wanted);
            const std::size_t got = input.read(std::as_writable_bytes(piece));
            if (got == 0) {
                break;
            }
            // position is still the offset of the piece's first byte here; it advances afterwards
            // by got, not wanted, so a short read keeps key and data aligned.
            key_stream.apply(piece.first(got), position);
            output.write(std::as_bytes(piece.first(got)));
            position += got;
            chunk_done += got;
        }
        // A pass that moves nothing ends the loop. An empty input gets here at once, with no read,
        // no write and no progress call.
        if (chunk_done == 0) {
            break;
        }
        if (progress_callback && total > 0) {
            progress_callback(static_cast<double>(position) / static_cast<double>(total));
        }
    }
}

}  // namespace

void xor_stream(const std::filesystem::path& input_file_path,
                const std::filesystem::path& output_file_path,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size,
                const ProgressCallback& progress_callback) {
    check_arguments(key_bytes, chunk_size);
    // the input is opened first, so a missing input creates no output
    File input = File::open_for_reading(input_file_path);
    refuse_the_input_as_output(input_file_path, output_file_path);
    File output = File::create_for_writing(output_file_path);
    combine(input, output, key_bytes, chunk_size, progress_callback);
    output.close();
}

void xor_stream(const std::filesystem::path& input_file_path, File& output,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size,
                const ProgressCallback& progress_callback) {
    check_arguments(key_bytes, chunk_size);
    File input = File::open_for_reading(input_file_path);
    // The caller has already opened output, so its path is compared before combine reads or writes
    // anything.
    refuse_the_input_as_output(input_file_path, output.path());
    combine(input, output, key_bytes, chunk_size, progress_callback);
}

}  // namespace patch_app
