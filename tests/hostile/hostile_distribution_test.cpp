// Distributions built to escape: ZIP members that climb, are absolute, carry drives, are links or
// repeat; plans that climb; data archive entries that climb out of the replacement folder. Every
// file under the test's folder (which holds the temporary location, the output folder's parent
// and the source folder) is recorded before and after: only the output folder may change, and
// bait files placed where an escape would land stay untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "hostile_test_support.hpp"
#include "run/patch/zip_directory.hpp"

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;

constexpr const char* kPassword = "hostile";
constexpr const char* kBait = "bait: must stay as it is";

class HostileDistributionTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(source());
        fs::create_directories(target().parent_path());
        for (const fs::path& bait : {path("escaped.txt"), path("parent/escaped.txt"),
                                     temp_location() / "escaped.txt", source() / "escaped.txt"}) {
            write_file(bait, kBait);
        }
    }

    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("parent/chinese"); }
    fs::path patch() const { return path("patch.dat"); }

    void make_patch(const std::vector<ZipMember>& members) {
        write_zip(path("plain.zip"), members, ZipCompression::store);
        stored_names_.clear();
        for (const auto& record : read_zip_directory(path("plain.zip"))) {
            stored_names_.push_back(record.raw_name);
        }
        encode_patch(path("plain.zip"), patch(), kPassword);
        fs::remove(path("plain.zip"));
    }

    // Runs with everything recorded around it; the workspace is in the temporary location, so
    // its removal is checked too.
    RecordingReporter run(const ConfigJson& config) {
        const TreeSnapshot before = snapshot_tree(root_);
        RecordingReporter reporter;
        apply_patch_process(
            {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(target()), kPassword},
            typed_config(config), reporter);
        EXPECT_EQ(reporter.finish_count(), 1);
        EXPECT_EQ(changes_outside(before, snapshot_tree(root_), "parent/chinese"), Names{});
        for (const auto& [name, record] : snapshot_tree(target())) {
            EXPECT_NE(record.type, fs::file_type::symlink) << name;
        }
        return reporter;
    }

    Names stored_names_;  // as the archive holds them, to prove the names reached the patch
};

TEST_F(HostileDistributionTest, ZipMembersThatClimbLinkOrRepeatStayInTheWorkspace) {
    const std::string absolute_name = path_to_utf8(path("escaped.txt"));
    const std::vector<ZipMember> members = {
        {"../escaped.txt", "one level up"},
        {"../../escaped.txt", "two levels up"},
        {"a/../../../escaped.txt", "climbing from inside"},
        {"..\\..\\..\\escaped.txt", "climbing with backslashes"},
        {absolute_name, "absolute"},
        {"C:/drive.txt", "drive"},
        {"C:..\\..\\drive2.txt", "drive and climb"},
        {"up", "../..", ZipMember::Kind::symlink},
        {"up/escaped.txt", "through a relative link"},
        {"root", path_to_utf8(root_), ZipMember::Kind::symlink},
        {"root/escaped.txt", "through an absolute link"},
        {"dup.txt", "first"},
        {"dup.txt", "second"},
        {"clash", "a file first"},
        {"clash/inner.txt", "then a folder"},
    };
    make_patch(members);
    Names expected_names;
    for (const auto& member : members) {
        expected_names.push_back(member.name);
#ifdef _WIN32
        // the archive writer on Windows stores backslashes as slashes; both climb alike
        std::replace(expected_names.back().begin(), expected_names.back().end(), '\\', '/');
#endif
    }
    ASSERT_EQ(stored_names_, expected_names) << "the writer changed the names";

    const RecordingReporter reporter = run(ConfigJson::parse(R"({"output_structure": {
        "escaped.txt": "", "drive.txt": "", "drive2.txt": "", "dup.txt": ""}})"));

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.infos().size(), 1u);
    // every climbing name lands on the same file in the workspace; the last one wins
    EXPECT_EQ(read_file(target() / "escaped.txt"), "climbing with backslashes");
    EXPECT_EQ(read_file(target() / "drive.txt"), "drive");
    EXPECT_EQ(read_file(target() / "drive2.txt"), "drive and climb");
    EXPECT_EQ(read_file(target() / "dup.txt"), "second");
    EXPECT_EQ(list_tree(target()), (Names{"drive.txt", "drive2.txt", "dup.txt", "escaped.txt"}));
}

// A member nested 1500 folders deep once outlasted the workspace's clean-up and stayed in the
// temporary location for good; such a member, or a name too long, is a damaged patch now.
TEST_F(HostileDistributionTest, AMemberNestedTooDeepOrNamedTooLongIsADamagedPatch) {
    std::string deep;
    for (int i = 0; i < 1500; ++i) {
        deep += "d/";
    }
    for (const std::string& name : {deep + "deep.txt", std::string(1100, 'n') + ".txt"}) {
        make_patch({{"notes.txt", "notes"}, {name, "hidden"}});

        const RecordingReporter reporter =
            run(ConfigJson::parse(R"({"output_structure": {"notes.txt": ""}})"));

        EXPECT_EQ(reporter.errors(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"解密失败", "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。"}}))
            << name.size();
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(HostileDistributionTest, RebuildFolderAboveTheWorkspaceIsRefused) {
    write_dat(source() / "...dat", {{"escaped.txt", "source bytes"}});
    make_patch({{"escaped.txt", "patch bytes"}});

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"...dat": ""}})"));

    EXPECT_EQ(reporter.errors(), (std::vector<std::pair<std::string, std::string>>{
                                     {"错误", "补丁配置中的输出路径无效: ...dat"}}));
    EXPECT_FALSE(fs::exists(target()));
}

// "..dat" takes its replacements from the workspace's own root, which is still the patch's.
TEST_F(HostileDistributionTest, RebuildFolderAtTheWorkspaceRootReadsOnlyThePatch) {
    write_dat(source() / "..dat", {{"escaped.txt", "source bytes"}, {"kept.txt", "kept"}});
    make_patch({{"escaped.txt", "patch bytes"}});

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"..dat": ""}})"));

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(read_dat(target() / "..dat"),
              (std::vector<DatEntry>{{"escaped.txt", "patch bytes"}, {"kept.txt", "kept"}}));
}

// Entry names that climb out of the replacement folder are never looked up: their bytes come from
// the source even where a file of that name waits in the workspace, the temporary location or at
// an absolute path.
TEST_F(HostileDistributionTest, DataArchiveEntryNamesThatClimbKeepTheSourcesBytes) {
    const fs::path absolute_bait = path("pa_bait.txt");
    const std::string absolute_name = path_to_utf8(absolute_bait);
    write_file(absolute_bait, kBait);
    std::vector<DatEntry> entries = {
        {"../escaped.txt", "source 1"},
        {"../../escaped.txt", "source 2"},
        {"sub/../../escaped.txt", "source 3"},
        {"..\\escaped.txt", "source 4"},
    };
    // an entry name holds 48 bytes, which a deep temporary location may exceed
    if (absolute_name.size() <= 48) {
        entries.push_back({absolute_name, "source 5"});
    }
    entries.push_back({"a.txt", "source a"});
    write_dat(source() / "data.dat", entries);
    make_patch({{"escaped.txt", "in the workspace, outside the folder"},
                {"data/a.txt", "replaced a"},
                {"data/sub/placeholder", "makes data/sub exist"}});

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"));

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    std::vector<DatEntry> expected = entries;
    expected.back().data = "replaced a";
    EXPECT_EQ(read_dat(target() / "data.dat"), expected);
    EXPECT_EQ(read_file(absolute_bait), kBait);
}

}  // namespace
}  // namespace patch_app::testing
