#include "engine/keyed_stream.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"

namespace patch_app {

namespace {

// The key repeated into one long pattern, so that the key stream for any run of up to
// kBlockSize bytes, starting at any key position, is one contiguous slice.
class KeyPattern {
  public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    explicit KeyPattern(std::span<const std::uint8_t> key) : key_length_(key.size()) {
        pattern_.resize(kBlockSize + key_length_);
        for (std::size_t i = 0; i < pattern_.size(); ++i) {
            pattern_[i] = key[i % key_length_];
        }
    }

    // Combines data, which starts at stream_position in the whole stream, with the key.
    void apply(std::span<std::uint8_t> data, std::uint64_t stream_position) const {
        auto phase = static_cast<std::size_t>(stream_position % key_length_);
        while (!data.empty()) {
            const std::size_t step = std::min(data.size(), kBlockSize);
            xor_bytes(data.data(), pattern_.data() + phase, step);
            phase = (phase + step) % key_length_;
            data = data.subspan(step);
        }
    }

  private:
    static constexpr std::size_t kLane = 64;

    // Fixed-size lanes through a local copy let the compiler use wide registers even at -O2,
    // where it only vectorises loops with a known trip count and no aliasing doubt.
    static void xor_bytes(std::uint8_t* data, const std::uint8_t* pattern, std::size_t count) {
        std::size_t i = 0;
        for (; i + kLane <= count; i += kLane) {
            std::uint8_t lane[kLane];
            std::memcpy(lane, data + i, kLane);
            for (std::size_t j = 0; j < kLane; ++j) {
                lane[j] ^= pattern[i + j];
            }
            std::memcpy(data + i, lane, kLane);
        }
        for (; i < count; ++i) {
            data[i] ^= pattern[i];
        }
    }

    std::size_t key_length_;
    std::vector<std::uint8_t> pattern_;
};

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    if (!std::filesystem::exists(b, error)) {
        return false;
    }
    const bool same = std::filesystem::equivalent(a, b, error);
    return same && !error;
}

}  // namespace

void xor_stream(const std::filesystem::path& input_file_path,
                const std::filesystem::path& output_file_path,
                std::span<const std::uint8_t> key_bytes, std::size_t chunk_size,
                const ProgressCallback& progress_callback) {
    if (key_bytes.empty()) {
        throw std::invalid_argument("xor_stream: the key must not be empty");
    }
    if (chunk_size == 0) {
        throw std::invalid_argument("xor_stream: chunk_size must not be 0");
    }
    // the input is opened and measured first, so a missing input creates no output
    File input = File::open_for_reading(input_file_path);
    const std::uint64_t total = input.size();
    if (same_file(input_file_path, output_file_path)) {
        throw std::invalid_argument("xor_stream: '" + path_to_utf8(output_file_path) +
                                    "' is the input itself and would be emptied before reading");
    }
    File output = File::create_for_writing(output_file_path);

    const KeyPattern pattern(key_bytes);
    std::vector<std::uint8_t> chunk(chunk_size);
    std::uint64_t position = 0;
    for (;;) {
        const std::size_t got = input.read(std::as_writable_bytes(std::span(chunk)));
        if (got == 0) {
            break;
        }
        const std::span<std::uint8_t> piece = std::span(chunk).first(got);
        pattern.apply(piece, position);
        output.write(std::as_bytes(piece));
        position += got;
        if (progress_callback && total > 0) {
            progress_callback(static_cast<double>(position) / static_cast<double>(total));
        }
    }
    output.close();
}

}  // namespace patch_app
