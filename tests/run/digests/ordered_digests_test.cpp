/*
 * Checks that digests computed on several threads are handed out by the index of their file. One
 * constructor takes the complete list of paths, the other starts empty and receives files through
 * add. Either way get(i) returns the digest of file i or passes on its failure, whatever order the
 * work finished in. The tests also cover leaving early, a stop request and the limits of the
 * default thread count.
 */
#include "run/digests/ordered_digests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/digests/md5.hpp"
#include "run/run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {
namespace {

// The parameter is the number of threads; 16 is more than the eight paths listed.
class OrderedDigestsTest : public RunFolderTest, public ::testing::WithParamInterface<unsigned> {};

// Sizes around the 4 MiB block, so that threads finish out of list order.
TEST_P(OrderedDigestsTest, EachFileGetsItsOwnDigestWhateverTheThreads) {
    const std::vector<std::size_t> sizes = {9 << 20, 0, 5, (4 << 20) + 1, 1 << 20, 3};
    std::vector<fs::path> paths;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The index serves as the seed, so that the contents differ and a swapped digest would
        // show.
        const std::string bytes = pseudo_random_bytes(sizes[i], i);
        paths.push_back(path("file" + std::to_string(i)));
        write_file(paths.back(), bytes);
        expected.push_back(md5_hex(bytes));
    }
    // The missing file gets index 6 and the folder index 7, after the six real files.
    paths.push_back(path("missing"));
    fs::create_directories(path("folder"));
    paths.push_back(path("folder"));

    OrderedDigests digests(paths, GetParam());

    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(digests.get(i), expected[i]) << "file " << i;
    }
    EXPECT_EQ(digests.get(sizes.size()), std::nullopt);
    // The read error belongs to its own index and surfaces when that index is asked for; the
    // digests before it are unaffected.
    EXPECT_ANY_THROW(digests.get(sizes.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(Threads, OrderedDigestsTest, ::testing::Values(1u, 2u, 3u, 16u));

TEST_F(RunFolderTest, LeavingWithDigestsNotAskedForStopsTheWork) {
    write_file(path("big"), pseudo_random_bytes(16 << 20, 1));
    // Eight entries for the same 16 MiB file, of which one is asked for. Leaving the block
    // destroys the object with the other results unclaimed.
    const std::vector<fs::path> paths(8, path("big"));
    {
        OrderedDigests digests(paths, 2);
        EXPECT_EQ(digests.get(0), md5_hex(pseudo_random_bytes(16 << 20, 1)));
    }
    std::stop_source stopped;
    stopped.request_stop();
    // A stopped digest gives no value, just as a missing file does, so a caller that needs to tell
    // them apart has to look at its stop token.
    EXPECT_EQ(calculate_md5(path("big"), stopped.get_token()), std::nullopt);
}

// The run hands over each output as it is written, while earlier ones are being digested.
TEST_F(RunFolderTest, FilesAddedWhileTheWorkGoesOnAreDigestedInTurn) {
    OrderedDigests digests(2);
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        // Sizes run from 0 to 5 MiB, so the first file is empty and each later one takes longer.
        const std::string bytes =
            pseudo_random_bytes(static_cast<std::size_t>(i) << 20, static_cast<std::uint64_t>(i));
        write_file(path("file" + std::to_string(i)), bytes);
        expected.push_back(md5_hex(bytes));
        // add returns the index to use with get, counting from 0 in the order of the calls.
        EXPECT_EQ(digests.add(path("file" + std::to_string(i))), static_cast<std::size_t>(i));
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(digests.get(static_cast<std::size_t>(i)), expected[static_cast<std::size_t>(i)]);
        // get has already delivered this digest, so ready must be true by now.
        EXPECT_TRUE(digests.ready(static_cast<std::size_t>(i)));
    }
    EXPECT_THROW(digests.ready(6), std::out_of_range);
}

TEST(OrderedDigestsThreads, AtLeastOneAndNeverMoreThanFiles) {
    EXPECT_EQ(OrderedDigests::default_thread_count(0), 1u);
    EXPECT_EQ(OrderedDigests::default_thread_count(1), 1u);
    EXPECT_GE(OrderedDigests::default_thread_count(100), 1u);
    EXPECT_LE(OrderedDigests::default_thread_count(100), 4u);
}

}  // namespace
}  // namespace patch_app::testing
