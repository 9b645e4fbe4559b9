// A real full disk: a small tmpfs over the temporary location or the output folder, mounted in the
// child's own mount namespace (root only; elsewhere the tests are skipped). Too small to begin
// with, the run refuses before writing anything; told there is room when there is not, it runs
// into the full disk at each stage. After each: every output holds its earlier content or is
// complete, no hidden file is left, the source folder is digest-identical, and once the file
// system has grown a second run succeeds.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "hostile_test_support.hpp"
#include "run/apply_patch.hpp"
#include "run/messages/system_reason.hpp"
#include "run/output/free_space.hpp"

namespace patch_app::testing {
namespace {

#ifndef _WIN32

constexpr const char* kPassword = "满 disk 口令";
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kRoomy = 64 * kMiB;

enum class Place { temp, output };

struct FullDiskCase {
    const char* label;
    Place place;          // what the small file system stands over
    std::uint64_t bytes;  // its size
    bool claim_room;      // the free space query says there is plenty
    std::string title;
    std::string message_start;  // "{temp}" and "{target}" stand for the folders
    std::string message_part;
};

class RealFullDiskTest : public DistributionTest,
                         public ::testing::WithParamInterface<FullDiskCase> {
  protected:
    RealFullDiskTest() : DistributionTest(kPassword) {}

    // A 2 MiB archive with half its entries replaced, a 2 MiB copy and 4 MiB of zeros that pack
    // small: 3 MiB of patch (noise does not deflate) that unpacks to 7 MiB, and 8 MiB of output.
    void SetUp() override {
        DistributionTest::SetUp();
        auto [entries, members] = half_replaced_archive(32, 100u);
        write_dat(source() / "data.dat", entries);
        members.push_back({"movie.bik", pseudo_random_bytes(2 * kMiB, 1)});
        members.push_back({"zeros.bin", std::string(4 * kMiB, '\0')});
        make_patch(members, ZipCompression::deflate);
        config_ = ConfigJson{
            {"checksums", {{"data.dat", md5_hex(read_file(source() / "data.dat"))}}},
            {"output_structure", {{"data.dat", ""}, {"movie.bik", "movies"}, {"zeros.bin", ""}}}};
        check_outputs_against_a_reference_run(config_);

        write_file(target() / "movies/movie.bik", "earlier movie" + pseudo_random_bytes(100000, 7));
        write_file(target() / "data.dat", "earlier archive" + pseudo_random_bytes(100000, 8));
        earlier_ = folder_content(target());
    }

    // Every output holds its earlier content or is complete, and nothing else is there.
    void expect_earlier_or_complete(const FolderContent& now) const {
        for (const auto& [name, digest] : now) {
            if (name.ends_with('/')) {
                continue;
            }
            const auto was = earlier_.find(name);
            const bool kept = was != earlier_.end() && was->second == digest;
            const auto done = complete_.find(name);
            const bool complete = done != complete_.end() && done->second == digest;
            EXPECT_TRUE(kept || complete) << name << " is neither its earlier content nor complete";
        }
        for (const auto& [name, digest] : earlier_) {
            EXPECT_TRUE(now.contains(name)) << name << " went missing";
        }
    }

    ConfigJson config_;
    FolderContent earlier_;
};

std::string with_folders(std::string text, const fs::path& temp, const fs::path& target) {
    for (const auto& [mark, folder] :
         {std::pair<std::string, fs::path>{"{temp}", temp}, {"{target}", target}}) {
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
            text.replace(at, mark.size(), path_to_utf8(folder));
        }
    }
    return text;
}

TEST_P(RealFullDiskTest, FailsCleanlyAndTheNextRunSucceeds) {
    const FullDiskCase& param = GetParam();
    const fs::path mount_point = param.place == Place::temp ? temp_location() : target();
    std::optional<AvailableSpaceOverride> room;
    if (param.claim_room) {
        room.emplace([](const fs::path&) { return std::uint64_t{1} << 40; });
    }

    const ChildOutcome outcome =
        run_in_child(inputs(target()), config_,
                     {.small_file_system = SmallFileSystem{mount_point, param.bytes, kRoomy}});

    if (outcome.ending == ChildOutcome::Ending::setup_refused) {
        GTEST_SKIP() << "no small file system here: " << outcome.setup_problem;
    }
    ASSERT_EQ(outcome.ending, ChildOutcome::Ending::finished);
    const auto errors = outcome.reporter.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, param.title);
    EXPECT_TRUE(
        errors[0].second.starts_with(with_folders(param.message_start, temp_location(), target())))
        << errors[0].second;
    EXPECT_NE(errors[0].second.find(param.message_part), std::string::npos) << errors[0].second;
    RecordProperty("message", errors[0].second);
    std::cout << param.label << ": " << errors[0].first << " / " << errors[0].second << "\n";

    // after the failed run
    if (param.place == Place::temp) {
        EXPECT_EQ(outcome.after_first_run, FolderContent{}) << "workspace left behind";
    } else {
        expect_earlier_or_complete(outcome.after_first_run);
        EXPECT_EQ(list_tree(temp_location()), std::vector<std::string>{});
    }
    EXPECT_EQ(folder_content(source()), source_);

    // after the second run, with room
    ASSERT_EQ(outcome.second_reporter.infos().size(), 1u)
        << outcome.second_reporter.errors().front().second;
    const FolderContent output =
        param.place == Place::output ? outcome.after_second_run : folder_content(target());
    EXPECT_EQ(output, complete_);
    if (param.place == Place::temp) {
        EXPECT_EQ(outcome.after_second_run, FolderContent{});
    }
    EXPECT_EQ(folder_content(source()), source_);
}

// A re-run over right outputs on a disk that holds them with little room to spare: they are left
// as they are and need no room, where a second copy of them would not fit.
TEST_F(RealFullDiskTest, ARerunOverRightOutputsNeedsNoRoomForASecondCopy) {
    RecordingReporter first;
    ASSERT_TRUE(apply_patch_process(inputs(target()), typed_config(config_), first).succeeded());
    ASSERT_EQ(folder_content(target()), complete_);

    // 8 MiB of outputs on a 10 MiB disk
    const ChildOutcome outcome = run_in_child(
        inputs(target()), config_, {.small_file_system = SmallFileSystem{target(), 10 * kMiB}});

    if (outcome.ending == ChildOutcome::Ending::setup_refused) {
        GTEST_SKIP() << "no small file system here: " << outcome.setup_problem;
    }
    ASSERT_EQ(outcome.ending, ChildOutcome::Ending::finished);
    EXPECT_EQ(outcome.reporter.errors(), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_EQ(outcome.reporter.infos().size(), 1u);
    EXPECT_EQ(outcome.after_first_run, complete_);
    EXPECT_EQ(list_tree(temp_location()), std::vector<std::string>{});
}

const std::string kNoSpace = std::strerror(ENOSPC);
// the catch-all tells the reason in Chinese; the system's own words stay in the details
const std::string kNoSpaceReason = system_reason_text(SystemReason::disk_full);

INSTANTIATE_TEST_SUITE_P(
    Stages, RealFullDiskTest,
    ::testing::Values(FullDiskCase{"TemporaryLocationTooSmallIsRefused", Place::temp, 6 * kMiB,
                                   false, "错误",
                                   "临时文件夹 {temp} 所在磁盘空间不足！\n需要: ", "\n可用: "},
                      FullDiskCase{"OutputFolderTooSmallIsRefused", Place::output, 4 * kMiB, false,
                                   "错误",
                                   "输出目录 {target} 所在磁盘空间不足！\n需要: ", "\n可用: "},
                      FullDiskCase{"FullWhileDecoding", Place::temp, 2 * kMiB, true, "未知错误",
                                   "应用补丁时发生错误:\n", kNoSpaceReason},
                      FullDiskCase{"FullWhileExtracting", Place::temp, 5 * kMiB, true, "未知错误",
                                   "应用补丁时发生错误:\n", kNoSpaceReason},
                      FullDiskCase{"FullWhileCopying", Place::output, 3 * kMiB, true, "未知错误",
                                   "应用补丁时发生错误:\n", kNoSpaceReason},
                      FullDiskCase{"FullWhileRebuilding", Place::output, 3 * kMiB / 2, true,
                                   "重打包失败", "处理 data.dat 时发生错误: ", kNoSpace}),
    [](const auto& info) { return info.param.label; });

#endif

}  // namespace
}  // namespace patch_app::testing
