/*
 * Computes MD5 from bytes that arrive in pieces of any size, on one stream or on two at once. An
 * update first fills the part block left by the one before, then compresses whole 64-byte blocks
 * straight from the caller's memory and copies the remainder into the stream. Finishing pads that
 * remainder, compresses it and writes the four state words as hex. Between calls fewer than 64
 * bytes are pending, and the helpers rely on that. One macro table serves both the single and the
 * paired compression, so both run the same steps.
 */
#include "run/digests/md5_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace patch_app {
namespace {

using Word = std::uint32_t;
using State = std::array<Word, 4>;

// Low byte first, as MD5 reads its words: bytes 78 56 34 12 give 0x12345678. The memcpy is needed
// because a block may start at any address in the caller's buffer, aligned for a Word or not.
inline Word load(const std::byte* bytes, int index) {
    const std::byte* at = bytes + 4 * index;
    if constexpr (std::endian::native == std::endian::little) {
        Word word;
        std::memcpy(&word, at, sizeof word);
        return word;
    }
    return static_cast<Word>(at[0]) | static_cast<Word>(at[1]) << 8 |
           static_cast<Word>(at[2]) << 16 | static_cast<Word>(at[3]) << 24;
}

// The round functions, in forms whose inputs that arrive early can be combined before b is known.
inline Word f(Word b, Word c, Word d) {
    // Takes c's bit where b's is set and d's where it is clear.
    return d ^ (b & (c ^ d));
}
inline Word g(Word b, Word c, Word d) {
    // The two masks pick different bits, so the sum never carries and equals an or.
    return (c & ~d) + (b & d);
}
inline Word h(Word b, Word c, Word d) {
    return b ^ c ^ d;
}
inline Word i(Word b, Word c, Word d) {
    return c ^ (b | ~d);
}

// Changes only a; the table passes the four variables in rotated roles, so no values move between
// steps. Sums wrap at 32 bits, as MD5 requires.
template <Word (*Round)(Word, Word, Word)>
inline void step(Word& a, Word b, Word c, Word d, Word word, Word constant, int shift) {
    a = b + std::rotl(a + (word + constant) + Round(b, c, d), shift);
}

// The 64 steps of MD5's block function, each as STEP(round, a, b, c, d, word, constant, shift).
#define PATCH_APP_MD5_STEPS(STEP)           \
    STEP(f, a, b, c, d, 0, 0xd76aa478, 7)   \
    STEP(f, d, a, b, c, 1, 0xe8c7b756, 12)  \
    STEP(f, c, d, a, b, 2, 0x242070db, 17)  \
    STEP(f, b, c, d, a, 3, 0xc1bdceee, 22)  \
    STEP(f, a, b, c, d, 4, 0xf57c0faf, 7)   \
    STEP(f, d, a, b, c, 5, 0x4787c62a, 12)  \
    STEP(f, c, d, a, b, 6, 0xa8304613, 17)  \
    STEP(f, b, c, d, a, 7, 0xfd469501, 22)  \
    STEP(f, a, b, c, d, 8, 0x698098d8, 7)   \
    STEP(f, d, a, b, c, 9, 0x8b44f7af, 12)  \
    STEP(f, c, d, a, b, 10, 0xffff5bb1, 17) \
    STEP(f, b, c, d, a, 11, 0x895cd7be, 22) \
    STEP(f, a, b, c, d, 12, 0x6b901122, 7)  \
    STEP(f, d, a, b, c, 13, 0xfd987193, 12) \
    STEP(f, c, d, a, b, 14, 0xa679438e, 17) \
    STEP(f, b, c, d, a, 15, 0x49b40821, 22) \
    STEP(g, a, b, c, d, 1, 0xf61e2562, 5)   \
    STEP(g, d, a, b, c, 6, 0xc040b340, 9)   \
    STEP(g, c, d, a, b, 11, 0x265e5a51, 14) \
    STEP(g, b, c, d, a, 0, 0xe9b6c7aa, 20)  \
    STEP(g, a, b, c, d, 5, 0xd62f105d, 5)   \
    STEP(g, d, a, b, c, 10, 0x02441453, 9)  \
    STEP(g, c, d, a, b, 15, 0xd8a1e681, 14) \
    STEP(g, b, c, d, a, 4, 0xe7d3fbc8, 20)  \
    STEP(g, a, b, c, d, 9, 0x21e1cde6, 5)   \
    STEP(g, d, a, b, c, 14, 0xc33707d6, 9)  \
    STEP(g, c, d, a, b, 3, 0xf4d50d87, 14)  \
    STEP(g, b, c, d, a, 8, 0x455a14ed, 20)  \
    STEP(g, a, b, c, d, 13, 0xa9e3e905, 5)  \
    STEP(g, d, a, b, c, 2, 0xfcefa3f8, 9)   \
    STEP(g, c, d, a, b, 7, 0x676f02d9, 14)  \
    STEP(g, b, c, d, a, 12, 0x8d2a4c8a, 20) \
    STEP(h, a, b, c, d, 5, 0xfffa3942, 4)   \
    STEP(h, d, a, b, c, 8, 0x8771f681, 11)  \
    STEP(h, c, d, a, b, 11, 0x6d9d6122, 16) \
    STEP(h, b, c, d, a, 14, 0xfde5380c, 23) \
    STEP(h, a, b, c, d, 1, 0xa4beea44, 4)   \
    STEP(h, d, a, b, c, 4, 0x4bdecfa9, 11)  \
    STEP(h, c, d, a, b, 7, 0xf6bb4b60, 16)  \
    STEP(h, b, c, d, a, 10, 0xbebfbc70, 23) \
    STEP(h, a, b, c, d, 13, 0x289b7ec6, 4)  \
    STEP(h, d, a, b, c, 0, 0xeaa127fa, 11)  \
    STEP(h, c, d, a, b, 3, 0xd4ef3085, 16)  \
    STEP(h, b, c, d, a, 6, 0x04881d05, 23)  \
    STEP(h, a, b, c, d, 9, 0xd9d4d039, 4)   \
    STEP(h, d, a, b, c, 12, 0xe6db99e5, 11) \
    STEP(h, c, d, a, b, 15, 0x1fa27cf8, 16) \
    STEP(h, b, c, d, a, 2, 0xc4ac5665, 23)  \
    STEP(i, a, b, c, d, 0, 0xf4292244, 6)   \
    STEP(i, d, a, b, c, 7, 0x432aff97, 10)  \
    STEP(i, c, d, a, b, 14, 0xab9423a7, 15) \
    STEP(i, b, c, d, a, 5, 0xfc93a039, 21)  \
    STEP(i, a, b, c, d, 12, 0x655b59c3, 6)  \
    STEP(i, d, a, b, c, 3, 0x8f0ccc92, 10)  \
    STEP(i, c, d, a, b, 10, 0xffeff47d, 15) \
    STEP(i, b, c, d, a, 1, 0x85845dd1, 21)  \
    STEP(i, a, b, c, d, 8, 0x6fa87e4f, 6)   \
    STEP(i, d, a, b, c, 15, 0xfe2ce6e0, 10) \
    STEP(i, c, d, a, b, 6, 0xa3014314, 15)  \
    STEP(i, b, c, d, a, 13, 0x4e0811a1, 21) \
    STEP(i, a, b, c, d, 4, 0xf7537e82, 6)   \
    STEP(i, d, a, b, c, 11, 0xbd3af235, 10) \
    STEP(i, c, d, a, b, 2, 0x2ad7d2bb, 15)  \
    STEP(i, b, c, d, a, 9, 0xeb86d391, 21)

// One block after another on one state.
void compress_one(State& state, const std::byte* block, std::size_t block_count) {
    Word a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    for (std::size_t n = 0; n < block_count; ++n, block += 64) {
        // The state before this block, added back after its 64 steps. The macro pastes a 0 onto
        // the table's names, so the steps change a0 to d0 and leave these plain names alone.
        const Word a = a0, b = b0, c = c0, d = d0;
#define PATCH_APP_MD5_ONE(R, A, B, C, D, K, T, S) \
    step<R>(A##0, B##0, C##0, D##0, load(block, K), T, S);
        PATCH_APP_MD5_STEPS(PATCH_APP_MD5_ONE)
#undef PATCH_APP_MD5_ONE
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state = {a0, b0, c0, d0};
}

// The same on two states at once, their steps interleaved so that the core works on both chains.
// Named variables, not arrays: as a two-element array the compiler would pack the lanes into
// vector registers that have no rotation, which is slower than one lane.
void compress_two(State& first, const std::byte* first_block, State& second,
                  const std::byte* second_block, std::size_t block_count) {
    Word a0 = first[0], b0 = first[1], c0 = first[2], d0 = first[3];
    Word a1 = second[0], b1 = second[1], c1 = second[2], d1 = second[3];
    for (std::size_t n = 0; n < block_count; ++n, first_block += 64, second_block += 64) {
        // Each lane keeps its own starting state, and no step mixes names ending in 0 with names
        // ending in 1, so each result is what compress_one would give.
        const Word sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0;
        const Word sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
#define PATCH_APP_MD5_TWO(R, A, B, C, D, K, T, S)                \
    step<R>(A##0, B##0, C##0, D##0, load(first_block, K), T, S); \
    step<R>(A##1, B##1, C##1, D##1, load(second_block, K), T, S);
        PATCH_APP_MD5_STEPS(PATCH_APP_MD5_TWO)
#undef PATCH_APP_MD5_TWO
        a0 += sa0;
        b0 += sb0;
        c0 += sc0;
        d0 += sd0;
        a1 += sa1;
        b1 += sb1;
        c1 += sc1;
        d1 += sd1;
    }
    first = {a0, b0, c0, d0};
    second = {a1, b1, c1, d1};
}

#undef PATCH_APP_MD5_STEPS

}  // namespace

// Also counts the bytes for finish, so an update must call this exactly once per stream, with its
// whole input. With 50 bytes pending and 100 coming in, 14 complete the block, it is compressed
// and 86 are returned. With only 10 coming in, the block stays open at 60 and the returned span is
// empty.
std::span<const std::byte> Md5Stream::complete_pending(std::span<const std::byte> bytes) {
    length_ += bytes.size();
    if (pending_size_ == 0) {
        return bytes;
    }
    const std::size_t taken = std::min(bytes.size(), kBlockSize - pending_size_);
    std::memcpy(pending_.data() + pending_size_, bytes.data(), taken);
    pending_size_ += taken;
    if (pending_size_ == kBlockSize) {
        compress_one(state_, pending_.data(), 1);
        pending_size_ = 0;
    }
    return bytes.subspan(taken);
}

// Must follow complete_pending: then either nothing is pending or bytes is empty, so the copy
// cannot run past pending_. Of 86 bytes, the caller compresses the first 64 and 22 are kept here.
void Md5Stream::keep_rest(std::span<const std::byte> bytes) {
    const std::size_t whole = bytes.size() / kBlockSize * kBlockSize;
    std::memcpy(pending_.data() + pending_size_, bytes.data() + whole, bytes.size() - whole);
    pending_size_ += bytes.size() - whole;
}

void Md5Stream::update(std::span<const std::byte> bytes) {
    bytes = complete_pending(bytes);
    compress_one(state_, bytes.data(), bytes.size() / kBlockSize);
    keep_rest(bytes);
}

// Pairs as many blocks as both inputs have and does the rest of the longer one alone: with 5 and 3
// blocks, 3 go in pairs and first does 2 more. The two must be different streams, since
// compress_two writes both states back, one after the other.
void Md5Stream::update_together(Md5Stream& first, std::span<const std::byte> first_bytes,
                                Md5Stream& second, std::span<const std::byte> second_bytes) {
    first_bytes = first.complete_pending(first_bytes);
    second_bytes = second.complete_pending(second_bytes);
    const std::size_t first_blocks = first_bytes.size() / kBlockSize;
    const std::size_t second_blocks = second_bytes.size() / kBlockSize;
    const std::size_t shared = std::min(first_blocks, second_blocks);
    compress_two(first.state_, first_bytes.data(), second.state_, second_bytes.data(), shared);
    compress_one(first.state_, first_bytes.data() + shared * kBlockSize, first_blocks - shared);
    compress_one(second.state_, second_bytes.data() + shared * kBlockSize, second_blocks - shared);
    first.keep_rest(first_bytes);
    second.keep_rest(second_bytes);
}

std::string Md5Stream::finish() {
    // Taken from the bytes fed, so the padding below is not counted; it wraps at 2^64, as MD5
    // defines the length.
    const std::uint64_t bit_length = length_ * 8;
    std::array<std::byte, 2 * kBlockSize> tail{};
    std::memcpy(tail.data(), pending_.data(), pending_size_);
    tail[pending_size_] = std::byte{0x80};
    // the length takes the last 8 bytes of the block after the 0x80 marker
    const std::size_t tail_size = pending_size_ + 1 + 8 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
    // Low byte first, at the end of the last block used. With 55 bytes pending, marker and length
    // just fit one block and the length starts at 56; with 56 pending a second block is needed and
    // it starts at 120.
    for (int shift = 0; shift < 8; ++shift) {
        tail[tail_size - 8 + shift] = static_cast<std::byte>(bit_length >> (8 * shift));
    }
    compress_one(state_, tail.data(), tail_size / kBlockSize);
    pending_size_ = 0;

    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // Each word's low byte comes first: 0x67452301 is written as 01234567.
    for (const Word word : state_) {
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned value = (word >> (8 * byte)) & 0xFF;
            text.push_back(kHexDigits[value >> 4]);
            text.push_back(kHexDigits[value & 0x0F]);
        }
    }
    return text;
}

}  // namespace patch_app
