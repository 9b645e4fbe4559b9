#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace patch_app {

// MD5 of bytes fed in pieces. One MD5 is a single chain of dependent steps that leaves most of a
// core idle, so update_together() runs two chains side by side for little more than the cost of
// one; verifying many files then takes far less time on the same cores.
class Md5Stream {
  public:
    void update(std::span<const std::byte> bytes);

    // Lowercase hexadecimal digest of everything fed; the stream is spent afterwards.
    std::string finish();

    // first.update(first_bytes) and second.update(second_bytes), worked out side by side.
    static void update_together(Md5Stream& first, std::span<const std::byte> first_bytes,
                                Md5Stream& second, std::span<const std::byte> second_bytes);

  private:
    static constexpr std::size_t kBlockSize = 64;

    // Fills a part-filled block from the front of bytes; what is left of bytes after that.
    std::span<const std::byte> complete_pending(std::span<const std::byte> bytes);
    // Keeps the bytes after the last whole block for the next update.
    void keep_rest(std::span<const std::byte> bytes);

    std::array<std::uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t length_ = 0;
    std::array<std::byte, kBlockSize> pending_{};
    std::size_t pending_size_ = 0;
};

}  // namespace patch_app
