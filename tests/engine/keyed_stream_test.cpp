/*
 * Checks the repeating-key XOR coder in its two forms: xor_stream, which runs over a whole file in
 * chunks, and KeyStream, which is applied to bytes in memory at a stated position. Expected bytes
 * come from the plain rule, input byte i XOR key byte i mod key length, worked out here one byte
 * at a time. The other tests pin the contract around the bytes: when progress is reported, which
 * arguments are refused with which exception, and how an output file that the caller already
 * opened is treated.
 */
#include "engine/keyed_stream.hpp"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/engine_test_support.hpp"
#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// A literal passed here ends at its first zero byte, because it becomes a std::string on the way
// in; a key that may hold zeros has to arrive as a std::string.
std::vector<std::uint8_t> key_of(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

class XorStreamTest : public testing::TempDirTest {};

TEST_F(XorStreamTest, EmptyInputGivesEmptyOutputAndNoCallback) {
    write_file(path("in"), "");
    int calls = 0;
    xor_stream(path("in"), path("out"), key_of("key"), 1048576, [&](double) { ++calls; });
    // read_file fails the test on a missing file, so this also demands that an output of zero
    // bytes is created.
    EXPECT_EQ(read_file(path("out")), "");
    EXPECT_EQ(calls, 0);
}

TEST_F(XorStreamTest, ThreeByteKeyRepeatsOverFourZeros) {
    write_file(path("in"), std::string(4, '\0'));
    xor_stream(path("in"), path("out"), key_of("\x11\x22\x33"));
    // XOR with zero leaves the key byte itself; the fourth byte has index 3, and 3 mod 3 = 0
    // brings back 0x11.
    EXPECT_EQ(read_file(path("out")), "\x11\x22\x33\x11");
}

TEST_F(XorStreamTest, MatchesTheByteRuleWhateverTheChunkSize) {
    // sizes around the internal block and lane sizes, keys longer than a block
    const std::vector<std::size_t> sizes = {1, 63, 64, 65, 4999, 65536 + 67, 300001};
    // The longest key wraps only in the input of 300001 bytes, at 100003 and 200006; the smaller
    // inputs end before its last byte.
    const std::vector<std::string> keys = {"k", "abc", pseudo_random_bytes(64, 1),
                                           pseudo_random_bytes(100003, 2)};
    // The key position must carry over from chunk to chunk: after 4101 bytes the 64-byte key
    // continues at index 4101 mod 64 = 5. The last chunk size takes each input in one piece.
    const std::vector<std::size_t> chunk_sizes = {1, 2, 3, 4096 + 5, 1048576};
    for (const std::size_t size : sizes) {
        const std::string input = pseudo_random_bytes(size, static_cast<unsigned>(size));
        write_file(path("in"), input);
        for (const std::string& key : keys) {
            std::string expected = input;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                expected[i] = static_cast<char>(expected[i] ^ key[i % key.size()]);
            }
            for (const std::size_t chunk_size : chunk_sizes) {
                if (chunk_size < 4 && size > 5000) {
                    continue;  // a few bytes per read is correct but slow
                }
                SCOPED_TRACE("size " + std::to_string(size) + ", key length " +
                             std::to_string(key.size()) + ", chunk " + std::to_string(chunk_size));
                xor_stream(path("in"), path("out"), key_of(key), chunk_size);
                // Comparing inside ASSERT_TRUE keeps a mismatch from printing up to 300001 raw
                // bytes.
                ASSERT_TRUE(read_file(path("out")) == expected);
            }
        }
    }
}

// The run reads a patch's directory from its end without decoding what lies before.
TEST(KeyStreamTest, EnteredAtAnyPositionMatchesTheWholeStream) {
    const std::string key = pseudo_random_bytes(70001, 4);  // longer than one block of the pattern
    for (const std::string& text_key : {std::string("abc"), key}) {
        const KeyStream stream(key_of(text_key));
        // The last position, 5368709131, does not fit in 32 bits: mod 3 it gives index 1 of "abc",
        // while its low 32 bits, 1073741835, would give index 0.
        for (const std::uint64_t position : {std::uint64_t{0}, std::uint64_t{2},
                                             std::uint64_t{65537}, (std::uint64_t{5} << 30) + 11}) {
            for (const std::size_t length : {std::size_t{1}, std::size_t{200000}}) {
                std::string bytes = pseudo_random_bytes(length, 5);
                // apply changes the bytes in place, so the original is kept for the comparison.
                const std::string plain = bytes;
                stream.apply(std::as_writable_bytes(std::span(bytes)), position);
                for (std::size_t i = 0; i < length; ++i) {
                    const char expected = static_cast<char>(
                        plain[i] ^
                        text_key[static_cast<std::size_t>((position + i) % text_key.size())]);
                    ASSERT_EQ(bytes[i], expected) << "position " << position << " + " << i;
                }
            }
        }
    }
    EXPECT_THROW(KeyStream(std::vector<std::uint8_t>{}), std::invalid_argument);
}

TEST_F(XorStreamTest, TransformingTwiceRestoresTheInput) {
    const std::string input = pseudo_random_bytes(123457, 3);
    write_file(path("in"), input);
    const auto key = key_of("密码 password");
    xor_stream(path("in"), path("coded"), key);
    // Without this check a coder that merely copied its input would pass the round trip.
    EXPECT_NE(read_file(path("coded")), input);
    xor_stream(path("coded"), path("plain"), key);
    EXPECT_TRUE(read_file(path("plain")) == input);
}

TEST_F(XorStreamTest, ReportsTheFractionAfterEachChunk) {
    // 2621440 bytes are two and a half chunks of 1048576, so the fractions are 0.4, 0.8 and, after
    // the short last chunk, 1.0.
    write_file(path("in"), std::string(5 * 512 * 1024, 'x'));
    std::vector<double> seen;
    xor_stream(path("in"), path("out"), key_of("k"), 1048576,
               [&](double fraction) { seen.push_back(fraction); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0], 0.4);
    EXPECT_DOUBLE_EQ(seen[1], 0.8);
    EXPECT_DOUBLE_EQ(seen[2], 1.0);
}

TEST_F(XorStreamTest, MissingInputThrowsBeforeTheOutputExists) {
    try {
        xor_stream(path("missing"), path("out"), key_of("k"));
        FAIL() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find(path_to_utf8(path("missing"))), std::string::npos)
            << error.what();
    }
    // The input has to be opened before the output is created, or a failed call would leave an
    // empty file behind.
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(XorStreamTest, RefusesAnEmptyKeyAZeroChunkAndItsOwnInputAsOutput) {
    write_file(path("in"), "data");
    EXPECT_THROW(xor_stream(path("in"), path("out"), {}), std::invalid_argument);
    EXPECT_THROW(xor_stream(path("in"), path("out"), key_of("k"), 0), std::invalid_argument);
    EXPECT_THROW(xor_stream(path("in"), path("in"), key_of("k")), std::invalid_argument);
    // The refusal must come before the output is opened for writing, since truncating it would
    // destroy the input.
    EXPECT_EQ(read_file(path("in")), "data");
}

// The run decodes into the file its workspace created and keeps open, never into whatever
// stands under that name later.
TEST_F(XorStreamTest, WritesIntoAnOpenFileFromItsPositionAndLeavesItOpen) {
    write_file(path("in"), std::string(3, '\0'));
    File output = File::create_new(path("out"));
    output.write(std::as_bytes(std::span(std::string_view("head"))));
    std::vector<double> seen;
    xor_stream(path("in"), output, key_of("xy"), 1048576,
               [&](double fraction) { seen.push_back(fraction); });
    ASSERT_TRUE(output.is_open());
    output.write(std::as_bytes(std::span(std::string_view("tail"))));
    output.close();
    // Three zero bytes under the key "xy" give "xyx"; its place between the two words shows that
    // coding starts at the file's current position and leaves that position after its last byte.
    EXPECT_EQ(read_file(path("out")), "headxyxtail");
    // The fraction counts the three input bytes, which fit in one chunk, and not the four already
    // in the output.
    EXPECT_EQ(seen, std::vector<double>{1.0});

    File same = File::create_for_writing(path("in"));
    EXPECT_THROW(xor_stream(path("in"), same, key_of("k")), std::invalid_argument);
    EXPECT_THROW(xor_stream(path("missing"), same, key_of("k")), std::system_error);
    EXPECT_THROW(xor_stream(path("in"), same, {}), std::invalid_argument);
}

}  // namespace
}  // namespace patch_app
