#include "run/staged_output.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "run_test_support.hpp"

namespace patch_app::testing {
namespace {

using StagedOutputTest = RunFolderTest;

// A commit flushes the hidden file before it renames it, which needs a handle that may write on
// Windows: a copy that took a read-only source's permissions is committed all the same, as is an
// output written by name and closed long before.
TEST_F(StagedOutputTest, CommitRenamesWhatWasWrittenReadOnlyFilesToo) {
    write_file(path("out/plain.dat"), "earlier");
    write_file(path("out/locked.dat"), "earlier");
    for (const char* name : {"out/plain.dat", "out/locked.dat", "out/new.dat"}) {
        StagedOutput staged(path(name));
        write_file(staged.partial_path(), std::string("new ") + name);
        if (std::string(name) == "out/locked.dat") {
            fs::permissions(staged.partial_path(), fs::perms::owner_read);
        }
        staged.commit();
        EXPECT_FALSE(fs::exists(staged.partial_path())) << name;
        EXPECT_EQ(read_file(path(name)), std::string("new ") + name);
    }
    EXPECT_EQ(fs::status(path("out/locked.dat")).permissions() & fs::perms::owner_write,
              fs::perms::none);
    fs::permissions(path("out/locked.dat"), fs::perms::owner_all);
}

TEST_F(StagedOutputTest, ACommitWithNothingWrittenFailsAndLeavesTheEarlierFile) {
    write_file(path("out/file.dat"), "earlier");
    StagedOutput staged(path("out/file.dat"));
    EXPECT_THROW(staged.commit(), std::system_error);
    EXPECT_EQ(read_file(path("out/file.dat")), "earlier");
}

}  // namespace
}  // namespace patch_app::testing
