/*
 * Checks that a seed fixes the byte stream exactly, against known first numbers for seed 0, and
 * that filling a buffer in several calls gives the same bytes as one pass.
 */
#include "sample_data/pseudo_random.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace patch_app {
namespace {

// Generated data is the same everywhere only if every build draws the same numbers.
TEST(PseudoRandomTest, DrawsTheReferenceNumbersInLittleEndianBytes) {
    PseudoRandom random(0);
    EXPECT_EQ(random.next(), 0xe220a8397b1dcdafull);
    EXPECT_EQ(random.next(), 0x6e789e6aa1b965f4ull);
    // Ten bytes take the first number whole and the two low bytes of the second.
    const std::string first_bytes("\xaf\xcd\x1d\x7b\x39\xa8\x20\xe2\xf4\x65", 10);
    EXPECT_EQ(pseudo_random_bytes(10, 0), first_bytes);
}

TEST(PseudoRandomTest, PiecesOfWholeNumbersMakeTheSameStream) {
    const std::string whole = pseudo_random_bytes(1000, 7);
    std::string pieces(1000, '\0');
    PseudoRandom random(7);
    const auto bytes = std::as_writable_bytes(std::span(pieces));
    // The cuts at 16 and 528 are multiples of 8, so no number is split.
    random.fill(bytes.first(16));
    random.fill(bytes.subspan(16, 512));
    random.fill(bytes.subspan(528));
    EXPECT_EQ(pieces, whole);
    EXPECT_NE(pseudo_random_bytes(1000, 8), whole);
}

}  // namespace
}  // namespace patch_app
