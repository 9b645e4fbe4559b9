#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include "engine/file_io.hpp"
#include "hostile_test_support.hpp"
#include "run/messages/run_messages.hpp"

namespace patch_app::testing {
namespace {

#ifndef _WIN32

using Names = std::vector<std::string>;

constexpr const char* kPassword = "held";

class HeldFolderTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(source());
        if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
            saved_cache_ = cache;
        }
    }
    void TearDown() override {
        if (saved_cache_) {
            ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        RunFolderTest::TearDown();
    }

    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("chinese"); }

    void make_patch(const std::vector<ZipMember>& members) const {
        write_zip(path("plain.zip"), members);
        encode_patch(path("plain.zip"), path("patch.dat"), kPassword);
        fs::remove(path("plain.zip"));
    }

    RunOutcome run(const std::string& config, RunReporter& reporter) const {
        const RunInputs inputs{path_to_utf8(path("patch.dat")), path_to_utf8(source()),
                               path_to_utf8(target()), kPassword};
        return apply_patch_process(inputs, typed_config(ConfigJson::parse(config)), reporter);
    }

  private:
    std::optional<std::string> saved_cache_;
};

#ifdef __linux__
// The source folder mounted again inside the output folder is the source folder, whatever its
// path there says: nothing is written into it.
TEST_F(HeldFolderTest, TheSourceFolderMountedInsideTheOutputFolderIsRefused) {
    write_file(source() / "a.txt", "source a");
    const fs::path mount_point = target() / "mnt";
    fs::create_directories(mount_point);
    if (::mount(source().c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    make_patch({{"new.txt", "patched"}});
    RecordingReporter reporter;
    const RunOutcome outcome = run(R"({"output_structure": {"new.txt": "mnt"}})", reporter);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, FailureKind::output_is_source);
    EXPECT_EQ(list_tree(source()), Names{"a.txt"});
    EXPECT_EQ(read_file(source() / "a.txt"), "source a");
}
#endif

// A temporary location every user may write without the sticky bit lets another user rename the
// fresh workspace away and put a link in its place: the workspace goes into the user's own cache
// folder instead, and even a workspace swapped for a link there makes the run remove nothing and
// write nothing at the link's end.
TEST_F(HeldFolderTest, ASharedTemporaryFolderWithoutTheStickyBitIsNotUsed) {
    const fs::path shared = path("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    set_temp_location(shared);
    ::setenv("XDG_CACHE_HOME", path("cache").c_str(), 1);
    write_file(path("victim/own.txt"), "own");
    make_patch({{"notes.txt", "notes"}});

    Names workspaces;
    HookReporter reporter(run_status::processing("notes.txt"), [&] {
        EXPECT_EQ(list_tree(shared), Names{}) << "the shared folder was used";
        const fs::path location = path("cache/patch_app");
        for (const auto& item : fs::directory_iterator(location)) {
            workspaces.push_back(path_to_utf8(item.path().filename()));
        }
        ASSERT_EQ(workspaces.size(), 1u);
        fs::rename(location / workspaces[0], path("moved"));
        fs::create_directory_symlink(path("victim"), location / workspaces[0]);
    });
    run(R"({"output_structure": {"notes.txt": ""}})", reporter);
    EXPECT_EQ(workspaces.size(), 1u);
    EXPECT_EQ(list_tree(shared), Names{});
    EXPECT_EQ(list_tree(path("victim")), Names{"own.txt"});
    EXPECT_EQ(read_file(path("victim/own.txt")), "own");
}

#endif

}  // namespace
}  // namespace patch_app::testing
