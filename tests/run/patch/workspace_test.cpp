#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#endif

#include "run/patch/member_path.hpp"
#include "run/patch/workspace.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using WorkspaceTest = RunFolderTest;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(path_to_utf8(item.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char* kMarker = ".patch_app_workspace";

// The temporary location is everyone's: only the private folder is made there, and the decoded
// patch lies inside it, where no other user can take its name first. Members are unpacked into a
// folder of their own, where none can replace the decoded patch or the marker.
TEST_F(WorkspaceTest, EverythingLiesInsideOnePrivateFolderThatGoesAfterwards) {
    {
        RunWorkspace workspace;
        const std::vector<std::string> names = names_in(temp_location());
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        const fs::path folder = temp_location() / names[0];
        EXPECT_EQ(workspace.temp_zip_path().parent_path(), folder);
        EXPECT_EQ(workspace.temp_dir().parent_path(), folder);
        EXPECT_TRUE(fs::is_directory(workspace.temp_dir()));
        EXPECT_TRUE(fs::is_empty(workspace.temp_dir()));
        EXPECT_TRUE(fs::is_regular_file(folder / kMarker));
        ASSERT_TRUE(fs::is_regular_file(workspace.temp_zip_path()));
        EXPECT_EQ(fs::file_size(workspace.temp_zip_path()), 0u);
#ifndef _WIN32
        // (Windows keeps the temporary location private through the profile's access list,
        // which permission bits do not show)
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(workspace.temp_zip_path()).permissions() &
                      (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
#endif
        write_file(workspace.temp_dir() / "deep/inside/file.txt", "content");
        ASSERT_TRUE(workspace.zip_file().is_open());
        EXPECT_EQ(workspace.zip_file().path(), workspace.temp_zip_path());
        const std::string decoded = "decoded bytes";
        workspace.zip_file().write(std::as_bytes(std::span(decoded)));
        EXPECT_EQ(read_file(workspace.temp_zip_path()), decoded);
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
        fs::remove(workspace.temp_zip_path());
#ifndef _WIN32  // (Windows removes no folder that is held)
        fs::remove_all(workspace.temp_dir());
#endif
    }
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

// What a killed run leaves: its folder, marked once it was held, with the decoded patch and the
// unpacked members inside.
fs::path make_left_workspace(const fs::path& temp_location, const std::string& name) {
    const fs::path folder = temp_location / name;
    write_file(folder / "unpacked/deep/member.txt", "left");
    write_file(folder / kMarker, "");
    write_file(folder / "patch.zip", "decoded, left");
    return folder;
}

fs::path beside(const fs::path& folder) {
    return fs::path(folder) += ".zip";
}

// A run that goes on holds its own workspace; a folder is only taken for a left one by its exact
// name and its marker, since the temporary location is everyone's: a user's backup, another
// program's folder, or an unmarked folder with anything in it all stay. An empty one of that
// name, which a run killed before it marked its folder leaves, goes: nothing is lost with it.
TEST_F(WorkspaceTest, ReclaimingRemovesTheWorkspacesNobodyHoldsAndNothingElse) {
    RunWorkspace live;
    write_file(live.temp_dir() / "member.txt", "in use");
    const std::string decoded = "decoded, in use";
    live.zip_file().write(std::as_bytes(std::span(decoded)));
    make_left_workspace(temp_location(), "patch_app_0123456789abcdef");
    // a removal cut short, once the folder was renamed away
    make_left_workspace(temp_location(), "patch_app_gone_0123456789abcdef");
    // an earlier version left its decoded patch beside the folder
    write_file(beside(make_left_workspace(temp_location(), "patch_app_fedcba9876543210")),
               "decoded, left");
    std::vector<std::string> kept = {"other", "patch_app_alone.zip", "patch_app_notes.txt",
                                     path_to_utf8(live.temp_dir().parent_path().filename())};
    std::vector<const char*> not_ours = {"patch_app_0123456789abcde",
                                         "patch_app_0123456789abcdef0",
                                         "patch_app_0123456789abcdeg",
                                         "patch_app_backup",
                                         "patch_app_killed",
                                         "patch_app_gone_0123456789abcde",
                                         "patch_app_gone_",
                                         "patch_app_gone_0123456789abcdef0"};
    if constexpr (!kWindowsFileNames) {
        // where letter case tells names apart; on Windows it is the marked folder above
        not_ours.push_back("patch_app_0123456789ABCDEF");
    }
    for (const char* name : not_ours) {
        write_file(beside(make_left_workspace(temp_location(), name)), "decoded, left");
        kept.push_back(name);
        kept.push_back(std::string(name) + ".zip");
    }
    write_file(temp_location() / "patch_app_00000000ffffffff/member.txt", "not marked");
    write_file(temp_location() / "patch_app_00000000ffffffff.zip", "not marked");
    kept.insert(kept.end(), {"patch_app_00000000ffffffff", "patch_app_00000000ffffffff.zip"});
    fs::create_directory(temp_location() / "patch_app_00000000eeeeeeee");
    write_file(temp_location() / "patch_app_00000000eeeeeeee.zip", "not known to be the run's");
    kept.push_back("patch_app_00000000eeeeeeee.zip");
    write_file(temp_location() / "patch_app_alone.zip", "no folder: not known to be left");
    write_file(temp_location() / "patch_app_notes.txt", "a file");
    write_file(temp_location() / "other/member.txt", "another program's");
#ifndef _WIN32
    write_file(path("elsewhere/precious.txt"), "the user's");
    write_file(path("elsewhere") / kMarker, "");
    fs::create_directory_symlink(path("elsewhere"), temp_location() / "patch_app_aaaaaaaaaaaaaaaa");
    kept.push_back("patch_app_aaaaaaaaaaaaaaaa");
#endif
    std::sort(kept.begin(), kept.end());

    reclaim_abandoned_workspaces(temp_location());

    EXPECT_EQ(names_in(temp_location()), kept);
    EXPECT_EQ(read_file(live.temp_dir() / "member.txt"), "in use");
    EXPECT_EQ(read_file(live.temp_zip_path()), decoded);
    EXPECT_EQ(read_file(temp_location() / "patch_app_backup/unpacked/deep/member.txt"), "left");
    EXPECT_EQ(read_file(temp_location() / "patch_app_00000000ffffffff/member.txt"), "not marked");
    EXPECT_EQ(read_file(temp_location() / "other/member.txt"), "another program's");
#ifndef _WIN32
    EXPECT_EQ(read_file(path("elsewhere/precious.txt")), "the user's");
#endif
}

// How many of the named files are still in folder, each looked at on its own: Windows lists no
// folder that is held.
int files_left(const fs::path& folder, const std::vector<fs::path>& names) {
    return static_cast<int>(std::count_if(names.begin(), names.end(), [&](const fs::path& name) {
        std::error_code error;
        return fs::symlink_status(folder / name, error).type() == fs::file_type::regular;
    }));
}

// Another run that asks for a workspace while it is being removed, by its own run or by a later
// run's reclaiming, is refused until it is gone or finds nothing by its name: a run never holds a
// folder that is then emptied under it.
TEST_F(WorkspaceTest, AWorkspaceBeingRemovedIsNeverEmptiedUnderAnotherHolder) {
    for (const bool by_reclaiming : {true, false}) {
        SCOPED_TRACE(by_reclaiming ? "reclaimed" : "removed by its run");
        std::optional<RunWorkspace> own;
        fs::path folder;
        if (by_reclaiming) {
            folder = make_left_workspace(temp_location(), "patch_app_0123456789abcdef");
        } else {
            own.emplace();
            folder = own->temp_dir().parent_path();
        }
        // a removal long enough for a rival to ask many times
        for (int i = 0; i < 2000; ++i) {
            write_file(folder / "unpacked" / ("member" + std::to_string(i)), "x");
        }
        const std::vector<fs::path> watched = {kMarker, "patch.zip", "unpacked/member0",
                                               "unpacked/member1999"};
        std::atomic<bool> done{false};
        std::atomic<int> taken{0};
        std::atomic<int> emptied_while_held{0};
        std::thread rival([&] {
            while (!done) {
                std::optional<FolderHold> hold;
                try {
                    hold = FolderHold::try_hold(folder);
                } catch (const std::system_error&) {
                    continue;  // gone
                }
                const int before = hold ? files_left(folder, watched) : 0;
                if (before > 0) {
                    ++taken;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (files_left(folder, watched) < before) {
                        ++emptied_while_held;
                    }
                }
                hold.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        own.reset();
        for (int attempt = 0; attempt < 1000 && fs::exists(folder); ++attempt) {
            reclaim_abandoned_workspaces(temp_location());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
        rival.join();
        EXPECT_EQ(emptied_while_held, 0) << "taken " << taken << " times";
        EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
    }
}

// Keeps a file from being removed until let go: on Windows a handle that shares no delete right,
// as a virus scanner's does; on POSIX a folder that refuses changes (immutable for root, whom
// permissions do not stop), reached through a descriptor wherever it is moved.
class UnremovableFile {
  public:
    explicit UnremovableFile(const fs::path& file) {
        write_file(file, "stays");
#ifdef _WIN32
        handle_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        held_ = handle_ != INVALID_HANDLE_VALUE;
#else
        folder_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        refuse_changes(true);
        // whether the folder now refuses one
        const fs::path probe = file.parent_path() / "probe";
        held_ = folder_ >= 0 && ::mkdir(probe.c_str(), 0700) != 0;
        if (!held_) {
            ::rmdir(probe.c_str());
        }
#endif
    }
    ~UnremovableFile() {
        let_go();
#ifndef _WIN32
        if (folder_ >= 0) {
            ::close(folder_);
        }
#endif
    }
    UnremovableFile(const UnremovableFile&) = delete;
    UnremovableFile& operator=(const UnremovableFile&) = delete;

    bool works() const {
        return held_;
    }

    void let_go() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
#else
        refuse_changes(false);
#endif
    }

  private:
#ifndef _WIN32
    void refuse_changes(bool refuse) {
        if (folder_ < 0) {
            return;
        }
        if (::geteuid() != 0) {
            ::fchmod(folder_, refuse ? 0500 : 0700);
            return;
        }
#ifdef __linux__
        int flags = 0;
        if (::ioctl(folder_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = refuse ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(folder_, FS_IOC_SETFLAGS, &flags);
        }
#endif
    }

    int folder_ = -1;
#endif
    bool held_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

// A removal cut short keeps the marker: the folder stays known as a workspace, and a later run's
// reclaiming takes the rest away once it can go.
TEST_F(WorkspaceTest, ARemovalCutShortKeepsTheMarkerForALaterRun) {
    std::optional<UnremovableFile> stuck;
    fs::path folder;
    {
        RunWorkspace workspace;
        folder = workspace.temp_dir().parent_path();
        write_file(workspace.temp_dir() / "member.txt", "goes");
        stuck.emplace(workspace.temp_dir() / "held/member.txt");
        if (!stuck->works()) {
            GTEST_SKIP() << "no way to keep a file from being removed here";
        }
    }
    // taken out of reach before its contents went: no run finds it by its name any more (on
    // Windows a file held open inside may keep it from being renamed; it then stays whole)
    if constexpr (FolderHold::kContentsRemovableWhileHeld) {
        EXPECT_FALSE(fs::exists(folder));
    }
    // as the run ends, and again when a later run reclaims it while the file still cannot go
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<std::string> left = names_in(temp_location());
        ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
        EXPECT_TRUE(fs::is_regular_file(temp_location() / left[0] / kMarker)) << pass;
        reclaim_abandoned_workspaces(temp_location());
    }
    stuck->let_go();
    reclaim_abandoned_workspaces(temp_location());
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

TEST_F(WorkspaceTest, ReclaimingAMissingLocationIsNoError) {
    reclaim_abandoned_workspaces(path("no such folder"));
    reclaim_abandoned_workspaces({});
    EXPECT_EQ(list_tree(temp_location()), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace patch_app::testing
