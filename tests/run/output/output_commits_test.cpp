#include "run/output/output_commits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "run/digests/md5.hpp"
#include "run/output/output_boundary.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

#ifndef _WIN32  // where a file of this size may not have holes
// A check that takes a long time: the hidden file is four gibibytes of holes. A stop must end
// the wait for it all the same, rename nothing that waited and leave the earlier output.
TEST_F(RunFolderTest, AStopEndsTheWaitForACheckAndRenamesNothingThatWaited) {
    const fs::path earlier = path("out/first.dat");
    write_file(earlier, "earlier output");
    const std::vector<ExpectedDigest> expected = {{"first.dat", md5_hex("new output")},
                                                  {"second.dat", md5_hex("")}};
    std::stop_source stop;
    {
        OutputCommits commits(expected, 2, stop.get_token());
        StagedOutput first(earlier);
        write_file(first.partial_path(), "");
        fs::resize_file(first.partial_path(), std::uintmax_t{4} << 30);
        commits.add(std::move(first), "first.dat");
        StagedOutput second(path("out/second.dat"));
        write_file(second.partial_path(), "");
        commits.add(std::move(second), "second.dat");

        stop.request_stop();
        EXPECT_THROW(commits.commit_all(), RunStopped);
    }
    EXPECT_EQ(read_file(earlier), "earlier output");
    EXPECT_EQ(list_tree(path("out")), std::vector<std::string>{"first.dat"});
}

// A folder that was looked at when it was made can be swapped for a link while its output is
// written: the output is looked at again right before it takes its place, and stays out.
TEST_F(RunFolderTest, ALinkSwappedInBeforeTheRenameKeepsTheOutputOut) {
    fs::create_directories(path("sour"));
    const OutputBoundary boundary(path("out"), path("sour"));
    boundary.make_folder(path("out/movie"));
    OutputCommits commits({}, 2, {}, &boundary);
    StagedOutput staged(path("out/movie/credits.txt"));
    write_file(staged.partial_path(), "patched");
    // the folder, hidden file and all, moves into the source folder and a link takes its place
    fs::rename(path("out/movie"), path("sour/movie"));
    fs::create_directory_symlink(path("sour/movie"), path("out/movie"));
    commits.add(std::move(staged), "movie/credits.txt");
    try {
        commits.commit_all();
        ADD_FAILURE() << "the output took its place through the link";
    } catch (const RunError& error) {
        EXPECT_EQ(error.failure().kind, FailureKind::output_through_link);
        EXPECT_EQ(error.failure().file, "movie");
    }
    EXPECT_FALSE(fs::exists(path("sour/movie/credits.txt")));
}
#endif

// Where the configuration lists several digests for an output, one for each edition, the output
// takes its place with any of them; with none, the first is the one named as expected.
TEST_F(RunFolderTest, AnOutputPassesItsCheckWithAnyOfItsListedDigests) {
    const PatchConfig config =
        read_config_text(R"({"output_checksums": {"first.dat": [")" + md5_hex("edition one") +
                         R"(", ")" + md5_hex("edition two") + R"("], "second.dat": [")" +
                         md5_hex("edition one") + R"(", ")" + md5_hex("edition two") + R"("]}})");
    fs::create_directories(path("out"));
    OutputCommits commits(config.output_checksums, 2);
    StagedOutput first(path("out/first.dat"));
    write_file(first.partial_path(), "edition two");
    commits.add(std::move(first), "first.dat");
    StagedOutput second(path("out/second.dat"));
    write_file(second.partial_path(), "edition three");
    commits.add(std::move(second), "second.dat");

    const std::optional<OutputCheckFailure> failure = commits.commit_all();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->relative_path, "second.dat");
    EXPECT_EQ(failure->expected_md5, md5_hex("edition one"));
    EXPECT_EQ(failure->actual_md5, md5_hex("edition three"));
    EXPECT_EQ(list_tree(path("out")), std::vector<std::string>{"first.dat"});
    EXPECT_EQ(read_file(path("out/first.dat")), "edition two");
}

}  // namespace
}  // namespace patch_app::testing
