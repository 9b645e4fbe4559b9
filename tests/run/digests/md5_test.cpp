/*
 * Checks MD5 digests from two sides: whole files through calculate_md5, and bytes fed piece by
 * piece to Md5Stream. Fixed reference digests anchor both, and longer random data is compared with
 * md5_hex over the same bytes in one piece. The stream tests vary the length and the way of
 * feeding, including two streams advanced by one call, because neither may change the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "run/digests/md5.hpp"
#include "run/digests/md5_stream.hpp"
#include "run/run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {
namespace {

using Md5Test = RunFolderTest;

TEST_F(Md5Test, KnownDigestsInLowercase) {
    write_file(path("empty"), "");
    write_file(path("abc"), "abc");
    EXPECT_EQ(calculate_md5(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(calculate_md5(path("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, FileLongerThanOneBlockMatchesTheOnePieceDigest) {
    // 4 MiB and 3 bytes, so that reading in large blocks ends with a short remainder.
    const std::string bytes = pseudo_random_bytes(4 * 1024 * 1024 + 3, 1);
    write_file(path("big"), bytes);
    EXPECT_EQ(calculate_md5(path("big")), md5_hex(bytes));
}

// A missing file is an ordinary answer without a value, whereas the folder in the next test exists
// but cannot be read and therefore throws.
TEST_F(Md5Test, MissingPathGivesNothing) {
    EXPECT_EQ(calculate_md5(path("missing")), std::nullopt);
}

TEST_F(Md5Test, FolderIsAReadError) {
    fs::create_directories(path("folder"));
    EXPECT_ANY_THROW(calculate_md5(path("folder")));
}

std::string stream_md5(const std::string& text) {
    Md5Stream md5;
    md5.update(std::as_bytes(std::span(text)));
    return md5.finish();
}

TEST(Md5StreamTest, ReferenceDigests) {
    EXPECT_EQ(stream_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(stream_md5("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(stream_md5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // These 80 characters fill one 64-byte block and leave 16 bytes for the next.
    EXPECT_EQ(
        stream_md5("12345678901234567890123456789012345678901234567890123456789012345678901234"
                   "567890"),
        "57edf4a22be3c955ac49da2e2107b67a");
}

// Lengths around the block and the padding's edges, fed whole, in small uneven pieces, and side
// by side with a stream of another length, all against the library's one-piece digest.
TEST(Md5StreamTest, EveryWayOfFeedingGivesTheOnePieceDigest) {
    // MD5 pads with at least one byte and an 8-byte length. So 55 bytes still fit one block (55 +
    // 1 + 8 = 64) and 56 need a second; 119 and 120 are the same edge one block later.
    const std::vector<std::size_t> lengths = {0,  1,   55,  56,  57,  63,   64,
                                              65, 119, 120, 127, 128, 1000, 70000};
    PseudoRandom random(5);
    std::vector<std::string> texts;
    for (const std::size_t length : lengths) {
        std::string text(length, '\0');
        random.fill(std::as_writable_bytes(std::span(text)));
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(stream_md5(text), md5_hex(text));

        Md5Stream pieces;
        // 7 does not divide 64: nine pieces make 63 bytes, and the tenth completes the block with
        // one byte and carries six over. For the empty text the loop is skipped and finish runs
        // without an update.
        for (std::size_t at = 0; at < text.size(); at += 7) {
            pieces.update(std::as_bytes(
                std::span(text).subspan(at, std::min<std::size_t>(7, text.size() - at))));
        }
        EXPECT_EQ(pieces.finish(), md5_hex(text));

        for (const std::string& other : texts) {
            // pieces of different sizes, so that each stream carries a part-filled block
            Md5Stream first, second;
            std::size_t first_at = 0, second_at = 0;
            while (first_at < text.size() || second_at < other.size()) {
                // After the first full step one stream holds 36 leftover bytes (100 - 64) and the
                // other 4 (4100 - 4096). Once a text is used up its size becomes 0, and its stream
                // gets empty spans while the other goes on.
                const std::size_t first_size = std::min<std::size_t>(100, text.size() - first_at);
                const std::size_t second_size =
                    std::min<std::size_t>(4100, other.size() - second_at);
                Md5Stream::update_together(
                    first, std::as_bytes(std::span(text).subspan(first_at, first_size)), second,
                    std::as_bytes(std::span(other).subspan(second_at, second_size)));
                first_at += first_size;
                second_at += second_size;
            }
            EXPECT_EQ(first.finish(), md5_hex(text)) << "beside " << other.size();
            EXPECT_EQ(second.finish(), md5_hex(other)) << "beside " << text.size();
        }
    }
}

}  // namespace
}  // namespace patch_app::testing
