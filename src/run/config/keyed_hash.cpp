/*
 * Hashes text to 64 bits under a key of two 64-bit halves. The key fills a four-word state, the
 * text is absorbed eight bytes at a time, and a last word brings in the remaining bytes and the
 * length before the closing rounds. The form without a key draws one per process, so its results
 * mean nothing in another process and must not be stored.
 */
#include "run/config/keyed_hash.hpp"

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace patch_app {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // The order of the steps and the rotation counts are part of SipHash; changing one changes
    // every hash.
    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t word) noexcept {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

// little-endian, whatever the machine
std::uint64_t word_at(const char* bytes, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (count == 8) {
            // Copied rather than read through a cast pointer, since the text may start at any
            // address.
            std::uint64_t word;
            std::memcpy(&word, bytes, sizeof word);
            return word;
        }
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The bytes 01 02 give 0x0201. Without the unsigned cast, a byte from 0x80 up could be
        // negative and fill the higher bits with ones.
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return word;
}

std::pair<std::uint64_t, std::uint64_t> process_key() noexcept {
    try {
        std::random_device device;
        const auto draw = [&] {
            return (static_cast<std::uint64_t>(device()) << 32) ^
                   static_cast<std::uint64_t>(device());
        };
        const std::uint64_t first = draw();
        return {first, draw()};
    } catch (...) {
        // no source of randomness: the clock and where the process was loaded still differ
        // from run to run
        const auto now = static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        return {now, reinterpret_cast<std::uintptr_t>(&now) ^ (now << 17)};
    }
}

}  // namespace

std::uint64_t keyed_hash(std::string_view text, std::uint64_t key0, std::uint64_t key1) noexcept {
    SipState state{key0 ^ 0x736f6d6570736575u, key1 ^ 0x646f72616e646f6du,
                   key0 ^ 0x6c7967656e657261u, key1 ^ 0x7465646279746573u};
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        state.absorb(word_at(text.data() + at, 8));
    }
    // At most seven bytes are left, so the top byte is free for the length modulo 256. 13 bytes
    // give one whole word, then five bytes with 13 on top; 8 bytes still get a second word,
    // holding only the length.
    state.absorb(word_at(text.data() + whole, text.size() - whole) |
                 (static_cast<std::uint64_t>(text.size()) << 56));
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        state.round();
    }
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t keyed_hash(std::string_view text) noexcept {
    // drawn once: every index in the process agrees, and the key stays unknown outside it
    static const std::pair<std::uint64_t, std::uint64_t> key = process_key();
    return keyed_hash(text, key.first, key.second);
}

}  // namespace patch_app
