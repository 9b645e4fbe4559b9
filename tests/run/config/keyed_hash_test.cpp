#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "run/config/keyed_hash.hpp"

namespace patch_app::testing {
namespace {

// The published SipHash-2-4 values for the key 00 01 .. 0f and the messages 00, 00 01, ...: the
// index is only as hard to attack as the hash is the one it claims to be.
TEST(KeyedHashTest, GivesThePublishedValuesUnderTheirKey) {
    const std::uint64_t key0 = 0x0706050403020100u;
    const std::uint64_t key1 = 0x0f0e0d0c0b0a0908u;
    std::string message;
    for (int i = 0; i < 15; ++i) {
        message.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(keyed_hash("", key0, key1), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(keyed_hash(message.substr(0, 1), key0, key1), 0x74f839c593dc67fdu);
    EXPECT_EQ(keyed_hash(message.substr(0, 8), key0, key1), 0x93f5f5799a932462u);
    EXPECT_EQ(keyed_hash(message, key0, key1), 0xa129ca6149be45e5u);
}

// One key for the whole process, so that an index agrees with itself; not the fixed key of zeros.
TEST(KeyedHashTest, TheProcessKeyIsOneAndDrawn) {
    EXPECT_EQ(keyed_hash("checksums"), keyed_hash(std::string("checksums")));
    EXPECT_NE(keyed_hash("checksums"), keyed_hash("checksums", 0, 0));
    EXPECT_NE(keyed_hash("a.dat"), keyed_hash("b.dat"));
}

}  // namespace
}  // namespace patch_app::testing
