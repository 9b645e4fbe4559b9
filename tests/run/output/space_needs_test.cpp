// The space a run needs, worked out before it writes, against what it then really writes; the
// refusal's wording; sizes for people.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config_json.hpp"
#include "run/messages/run_messages.hpp"
#include "run/output/free_space.hpp"
#include "run/output/space_needs.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

// Characters beyond ASCII make the key longer in bytes than in characters.
constexpr const char* kPassword = "空间 key";
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// Rounds up to whole blocks of 4096 bytes by integer division: 0 stays 0, 1 becomes 4096 and 5000
// becomes 8192.
std::uint64_t in_blocks(std::uint64_t size) {
    return (size + 4095) / 4096 * 4096;
}

// A view of the password's bytes, not a copy: the string must outlive the span.
std::span<const std::uint8_t> key_of(const std::string& password) {
    return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// The refusal the run shows for these needs, or nothing when there is room.
std::optional<std::string> describe_space_shortage(const SpaceNeeds& needs,
                                                   const fs::path& temp_location,
                                                   const fs::path& target_dir) {
    RunFailure failure;
    failure.kind = FailureKind::no_room;
    // The shortfalls are worked out and worded by the run's own functions, so the tests compare
    // the full message, and an empty list means there is room.
    failure.shortfalls = find_room_shortfalls(needs, temp_location, target_dir);
    if (failure.shortfalls.empty()) {
        return std::nullopt;
    }
    return failure_text(failure).message;
}

// Lays out a source folder, a target folder and an encoded patch below the test's folder. The
// helpers only name the two folders, so needs can be asked for before the target exists.
class SpaceNeedsTest : public RunFolderTest {
  protected:
    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("chinese"); }
    fs::path patch() const { return path("patch.dat"); }

    // Only the encoded patch stays behind; the plain archive is a step on the way. Call this
    // before needs, which has no answer without a readable patch.
    void make_patch(const std::vector<ZipMember>& members) const {
        write_zip(path("plain.zip"), members);
        encode_patch(path("plain.zip"), patch(), kPassword);
        fs::remove(path("plain.zip"));
    }

    // The lag says how many outputs may still be waiting for their check while later ones are
    // written, which delays the return of the space their earlier files hold.
    std::optional<SpaceNeeds> needs(const ConfigJson& plan, std::size_t lag = 0,
                                    const std::string& password = kPassword) const {
        return work_out_space_needs(
            {patch(), key_of(password), typed_plan(plan), source(), target(), lag});
    }
};

TEST_F(SpaceNeedsTest, NeedsAreWhatTheRunThenWrites) {
    write_dat(source() / "data.dat",
              {{"a", std::string(1000, 'a')}, {"b", std::string(5000, 'b')}, {"c", "c"}});
    // The patch holds nothing for this file, yet the plan lists it, so it is expected in the
    // output all the same.
    write_file(source() / "other.dat", std::string(3000, 'o'));
    // In blocks the members take 12288, 0, 12288, 0 and 4096 bytes, 28672 in all. unused.txt is in
    // no plan entry: it counts towards the temporary space but not towards the output.
    const std::vector<ZipMember> members = {{"big.bin", std::string(10000, 'x')},
                                            {"data/", "", ZipMember::Kind::folder},
                                            {"data/b", std::string(9000, 'B')},
                                            {"data/c", ""},
                                            {"unused.txt", std::string(100, 'u')}};
    make_patch(members);
    // missing.txt is neither in the source nor in the patch, so it must add nothing to the needs
    // and is absent from the tree expected below.
    const ConfigJson plan = ConfigJson::parse(
        R"({"big.bin": "docs", "data.dat": "", "other.dat": "pak", "missing.txt": ""})");

    // Asked before the run: afterwards the outputs would be there as earlier files and change the
    // answer.
    const auto worked_out = needs(plan);

    ASSERT_TRUE(worked_out);
    std::uint64_t unpacked = 0;
    for (const ZipMember& member : members) {
        unpacked += in_blocks(member.data.size());
    }
    // The temporary folder has to hold the patch's own size once more besides the unpacked
    // members.
    EXPECT_EQ(worked_out->temp_bytes, in_blocks(fs::file_size(patch())) + unpacked);

    RecordingReporter reporter;
    apply_patch_process(
        {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(target()), kPassword},
        typed_config(ConfigJson{{"output_structure", plan}}), reporter);
    ASSERT_EQ(reporter.infos().size(), 1u);
    std::uint64_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(target())) {
        // Folders count as nothing, as they do in the needs.
        written += item.is_regular_file() ? in_blocks(item.file_size()) : 0;
    }
    EXPECT_EQ(list_tree(target()), (std::vector<std::string>{"data.dat", "docs/", "docs/big.bin",
                                                             "pak/", "pak/other.dat"}));
    // Equal, not merely enough: an estimate that is too high would turn away runs that fit.
    EXPECT_EQ(worked_out->output_bytes, written);
}

TEST_F(SpaceNeedsTest, UnreadablePatchLeavesTheNeedsUnknown) {
    make_patch({{"a.txt", "a"}});
    const ConfigJson plan = ConfigJson::parse(R"({"a.txt": ""})");
    // The patch itself is good here, so the wrong key alone makes the needs unknown; a missing
    // file below gives the same answer, not an exception.
    EXPECT_EQ(needs(plan, 0, "wrong password"), std::nullopt);
    fs::remove(patch());
    EXPECT_EQ(needs(plan), std::nullopt);
}

// Copies of 8, 8 and 24 KiB over earlier files of 16 KiB, 16 KiB and none. An earlier file gives
// its space back only once replaced, and only if no other name holds it; an output that waits for
// its check keeps the earlier file a while longer.
TEST_F(SpaceNeedsTest, EarlierOutputsGiveTheirSpaceBackOnceReplaced) {
    make_patch({{"a", std::string(8 * kKiB, 'a')},
                {"b", std::string(8 * kKiB, 'b')},
                {"c", std::string(24 * kKiB, 'c')}});
    const ConfigJson plan = ConfigJson::parse(R"({"a": "", "b": "", "c": ""})");
    // Nothing is given back, so the peak is the plain sum, 8 + 8 + 24.
    EXPECT_EQ(needs(plan)->output_bytes, 40 * kKiB) << "nothing there before";

    write_file(target() / "a", std::string(16 * kKiB, 'A'));
    write_file(target() / "b", std::string(16 * kKiB, 'B'));
    // after each output, lag 0: 8, 16 - 16, 40 - 32; lag 1: 8, 16, 40 - 16; lag 2: 8, 16, 40
    EXPECT_EQ(needs(plan, 0)->output_bytes, 8 * kKiB);
    // The need is the highest point, not the final balance. With lag 1 only the 16 KiB of "a" are
    // back when "c" is written; with lag 2 nothing is, and the need equals that of an empty
    // folder.
    EXPECT_EQ(needs(plan, 1)->output_bytes, 24 * kKiB);
    EXPECT_EQ(needs(plan, 2)->output_bytes, 40 * kKiB);
#ifndef _WIN32
    // Windows' C library counts one name for every file, so there a second name goes unseen
    fs::create_hard_link(target() / "b", path("b elsewhere"));
    EXPECT_EQ(needs(plan, 0)->output_bytes, 24 * kKiB);  // 8, 16 - 16, 40 - 16
#endif
}

TEST_F(SpaceNeedsTest, OnOneFileSystemTheNeedsAddUp) {
    const SpaceNeeds needs{kMiB, kMiB};
    // One byte short of the sum. The message must show 1.99 and not round up to 2.00, which would
    // read as enough.
    std::uint64_t free = 2 * kMiB - 1;
    // Captures by reference, so the new value given to free further down reaches the same
    // override.
    const AvailableSpaceOverride space([&](const fs::path&) { return free; });
    EXPECT_EQ(describe_space_shortage(needs, temp_location(), target()),
              "临时文件夹 " + path_to_utf8(temp_location()) + " 与输出目录 " +
                  path_to_utf8(target()) +
                  " 所在磁盘空间不足！\n需要: 2.00 MB\n可用: 1.99 MB\n\n请释放磁盘空间后重试。");
    // Exactly as much as needed is enough.
    free = 2 * kMiB;
    EXPECT_EQ(describe_space_shortage(needs, temp_location(), target()), std::nullopt);
}

TEST_F(SpaceNeedsTest, UnknownFreeSpaceRefusesNothing) {
    // No figure at all is different from zero bytes free: the run is let through.
    const AvailableSpaceOverride space([](const fs::path&) { return std::nullopt; });
    EXPECT_EQ(describe_space_shortage({kMiB, kMiB}, temp_location(), target()), std::nullopt);
}

#ifdef __linux__
// /dev/shm is a file system of its own on most Linux systems; each folder is then judged alone.
TEST_F(SpaceNeedsTest, OnTwoFileSystemsEachFolderIsJudgedAlone) {
    // This folder is not created; its free space is that of the nearest folder that exists, and
    // nothing is left to clean up.
    const fs::path other_target = fs::path("/dev/shm") / root_.filename() / "chinese";
    std::error_code error;
    if (!fs::is_directory("/dev/shm") || same_file_system("/dev/shm", temp_location())) {
        GTEST_SKIP() << "no second file system";
    }
    const std::string temp_part = "临时文件夹 " + path_to_utf8(temp_location()) +
                                  " 所在磁盘空间不足！\n需要: 3.00 MB\n可用: 2.99 MB";
    const std::string target_part = "输出目录 " + path_to_utf8(other_target) +
                                    " 所在磁盘空间不足！\n需要: 5.00 KB\n可用: 4.99 KB";
    struct Case {
        std::uint64_t temp_free;
        std::uint64_t target_free;
        std::optional<std::string> expected;
    };
    // Each folder has either exactly its need or one byte less. When both fall short the temporary
    // folder comes first, and the closing advice appears once.
    for (const Case& c :
         std::vector<Case>{{3 * kMiB, 5 * kKiB, std::nullopt},
                           {3 * kMiB - 1, 5 * kKiB, temp_part + "\n\n请释放磁盘空间后重试。"},
                           {3 * kMiB, 5 * kKiB - 1, target_part + "\n\n请释放磁盘空间后重试。"},
                           {3 * kMiB - 1, 5 * kKiB - 1,
                            temp_part + "\n\n" + target_part + "\n\n请释放磁盘空间后重试。"}}) {
        const AvailableSpaceOverride space([&](const fs::path& folder) {
            // Tells the folders apart by comparing with temp_location(); whatever else is asked
            // about gets the target's figure.
            return folder == temp_location() ? c.temp_free : c.target_free;
        });
        EXPECT_EQ(describe_space_shortage({3 * kMiB, 5 * kKiB}, temp_location(), other_target),
                  c.expected);
    }
}
#endif

TEST_F(SpaceNeedsTest, TheSystemIsAskedUnlessOverridden) {
    // Two missing levels are climbed to reach the folder that exists, and the result is absolute
    // and normalised.
    EXPECT_EQ(nearest_existing_folder(temp_location() / "not" / "yet"),
              fs::absolute(temp_location()).lexically_normal());
    const auto real = available_space(temp_location() / "not" / "yet");
    ASSERT_TRUE(real);
    EXPECT_GT(*real, 0u);
    {
        // The override lasts as long as this object, hence the inner block: after it the system
        // must be asked again.
        const AvailableSpaceOverride space([](const fs::path&) { return 5; });
        EXPECT_EQ(available_space(temp_location()), 5u);
    }
    EXPECT_NE(available_space(temp_location()), 5u);
}

}  // namespace
}  // namespace patch_app::testing
