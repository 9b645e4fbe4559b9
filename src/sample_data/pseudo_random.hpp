#pragma once

// Sample data for the tests, the demo and the benchmarks; the program itself uses none of it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace patch_app {

// SplitMix64: the same numbers for a seed on every platform and standard library, unlike the
// standard distributions, and no seed is a poor one. Not for anything secret.
class PseudoRandom {
  public:
    explicit PseudoRandom(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A number from low to high, both included; the slight lean toward low numbers does not
    // matter for sample data.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) noexcept {
        const std::uint64_t span = high - low + 1;
        return span == 0 ? next() : low + next() % span;
    }

    // The next numbers' bytes, least significant first, on every platform. Pieces whose sizes
    // are multiples of 8 make the same stream as one piece; a shorter last number is cut.
    void fill(std::span<std::byte> bytes) noexcept {
        std::size_t at = 0;
        for (; at + 8 <= bytes.size(); at += 8) {
            put_number(bytes.data() + at, next());
        }
        if (at < bytes.size()) {
            std::byte last[8];
            put_number(last, next());
            for (std::size_t i = 0; at + i < bytes.size(); ++i) {
                bytes[at + i] = last[i];
            }
        }
    }

  private:
    static void put_number(std::byte* out, std::uint64_t number) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, &number, sizeof number);  // byte by byte costs most of the time
        } else {
            for (int i = 0; i < 8; ++i) {
                out[i] = static_cast<std::byte>((number >> (8 * i)) & 0xff);
            }
        }
    }

    std::uint64_t state_;
};

// size bytes that neither compress nor repeat; every seed gives others.
inline std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    PseudoRandom(seed).fill(std::as_writable_bytes(std::span(bytes)));
    return bytes;
}

}  // namespace patch_app
