#include <gtest/gtest.h>

#include <string>

#include "run/workspace.hpp"
#include "run_test_support.hpp"

namespace patch_app::testing {
namespace {

using WorkspaceTest = RunFolderTest;

TEST_F(WorkspaceTest, PrivateFolderAndEmptyZipFileInTheTemporaryLocationGoneAfterwards) {
    {
        const RunWorkspace workspace;
        EXPECT_EQ(workspace.temp_dir().parent_path(), temp_location());
        EXPECT_EQ(workspace.temp_zip_path().parent_path(), temp_location());
        ASSERT_TRUE(fs::is_directory(workspace.temp_dir()));
        ASSERT_TRUE(fs::is_regular_file(workspace.temp_zip_path()));
        EXPECT_EQ(workspace.temp_zip_path().extension(), ".zip");
        EXPECT_EQ(fs::file_size(workspace.temp_zip_path()), 0u);
#ifndef _WIN32
        // (Windows keeps the temporary location private through the profile's access list,
        // which permission bits do not show)
        EXPECT_EQ(fs::status(workspace.temp_dir()).permissions() & fs::perms::all,
                  fs::perms::owner_all);
        EXPECT_EQ(fs::status(workspace.temp_zip_path()).permissions() &
                      (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
#endif
        write_file(workspace.temp_dir() / "deep/inside/file.txt", "content");
        write_file(workspace.temp_zip_path(), "decoded bytes");
    }
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

TEST_F(WorkspaceTest, EveryWorkspaceHasItsOwnNames) {
    const RunWorkspace first;
    const RunWorkspace second;
    EXPECT_NE(first.temp_dir(), second.temp_dir());
    EXPECT_NE(first.temp_zip_path(), second.temp_zip_path());
}

TEST_F(WorkspaceTest, AlreadyRemovedPartsAreNoError) {
    {
        const RunWorkspace workspace;
        fs::remove_all(workspace.temp_dir());
        fs::remove(workspace.temp_zip_path());
    }
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace patch_app::testing
