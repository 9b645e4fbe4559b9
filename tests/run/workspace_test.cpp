/*
 * Checks the life of a run's workspace, a private folder with a ZIP file beside it: how it is
 * made, how it goes when its object is destroyed, and how leftovers of killed runs are cleared.
 * The fixture has already pointed the temporary location at an empty folder, so a listing of that
 * folder shows exactly what a workspace left or what reclaiming spared. Inner scopes decide when a
 * workspace is destroyed, and the listing has to come after them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
        // The pair shares one name, as in "x" and "x.zip". The += appends to the name itself,
        // where /= would add a path component.
        EXPECT_EQ(workspace.temp_zip_path().filename(),
                  fs::path(workspace.temp_dir().filename()) += ".zip");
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
        // Content in both parts makes the cleanup prove that it removes nested folders and a file
        // that is no longer empty.
        write_file(workspace.temp_dir() / "deep/inside/file.txt", "content");
        write_file(workspace.temp_zip_path(), "decoded bytes");
    }
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

// Both objects are alive at once, so the second cannot simply reuse names the first has given up.
TEST_F(WorkspaceTest, EveryWorkspaceHasItsOwnNames) {
    const RunWorkspace first;
    const RunWorkspace second;
    EXPECT_NE(first.temp_dir(), second.temp_dir());
    EXPECT_NE(first.temp_zip_path(), second.temp_zip_path());
}

TEST_F(WorkspaceTest, AlreadyRemovedPartsAreNoError) {
    {
        const RunWorkspace workspace;
        // Takes the parts away early, so the destructor finds nothing to remove and must still
        // finish quietly.
        fs::remove(workspace.temp_zip_path());
#ifndef _WIN32  // (Windows removes no folder that is held)
        fs::remove_all(workspace.temp_dir());
#endif
    }
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

// Lists the top level only, unlike list_tree, and adds no slash to folders, so the names compare
// directly with the kept list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(path_to_utf8(item.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a killed run leaves is a workspace that nobody holds; a run that goes on holds its own.
TEST_F(WorkspaceTest, ReclaimingRemovesTheWorkspacesNobodyHoldsAndNothingElse) {
    // Held by this same process, so the hold must count even against a reclaim from within it.
    const RunWorkspace live;
    write_file(live.temp_dir() / "member.txt", "in use");
    write_file(live.temp_zip_path(), "decoded, in use");
    // Folder and ZIP file of one name, held by nobody: the complete leftover, which must go.
    write_file(temp_location() / "patch_app_killed/deep/member.txt", "left");
    write_file(temp_location() / "patch_app_killed.zip", "decoded, left");
    // A folder still without its ZIP file must go too, so it is missing from the kept list.
    fs::create_directories(temp_location() / "patch_app_killed_before_its_file");
    write_file(temp_location() / "patch_app_alone.zip", "no folder: not known to be left");
    write_file(temp_location() / "patch_app_notes.txt", "a file");
    write_file(temp_location() / "other/member.txt", "another program's");
    std::vector<std::string> kept = {"other", "patch_app_alone.zip", "patch_app_notes.txt",
                                     path_to_utf8(live.temp_dir().filename()),
                                     path_to_utf8(live.temp_zip_path().filename())};
#ifndef _WIN32
    write_file(path("elsewhere/precious.txt"), "the user's");
    // The link has the prefix and leads to a folder, yet both the link and what lies behind it
    // must survive.
    fs::create_directory_symlink(path("elsewhere"), temp_location() / "patch_app_link");
    kept.push_back("patch_app_link");
#endif
    // The live workspace's name is known only at run time, so its place among the others has to be
    // found by sorting.
    std::sort(kept.begin(), kept.end());

    reclaim_abandoned_workspaces(temp_location());

    EXPECT_EQ(names_in(temp_location()), kept);
    // The names alone would not show a workspace that was emptied or written anew, so the contents
    // are compared as well.
    EXPECT_EQ(read_file(live.temp_dir() / "member.txt"), "in use");
    EXPECT_EQ(read_file(live.temp_zip_path()), "decoded, in use");
    EXPECT_EQ(read_file(temp_location() / "other/member.txt"), "another program's");
#ifndef _WIN32
    EXPECT_EQ(read_file(path("elsewhere/precious.txt")), "the user's");
#endif
}

// Neither a folder that does not exist nor an empty path may throw, and the real temporary
// location must stay empty.
TEST_F(WorkspaceTest, ReclaimingAMissingLocationIsNoError) {
    reclaim_abandoned_workspaces(path("no such folder"));
    reclaim_abandoned_workspaces({});
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace patch_app::testing
