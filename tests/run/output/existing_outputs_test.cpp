#include "run/output/existing_outputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config_json.hpp"
#include "run/messages/run_messages.hpp"
#include "run/output/free_space.hpp"
#include "run/output/space_needs.hpp"
#include "run/run_outcome.hpp"
#include "run/run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;

constexpr const char* kPassword = "已有 files";
constexpr std::uint64_t kMiB = 1 << 20;

// Records the question too, and answers it as told.
class AskedReporter : public RecordingReporter {
  public:
    struct Asked {
        std::size_t count;
        Names names;
        std::string folder;
    };

    ReplaceAnswer confirm_replace(std::size_t count, const std::vector<std::string>& names,
                                  const std::string& folder) override {
        asked.push_back({count, names, folder});
        update_status("(asked)");  // where the question came among the statuses
        return answer;
    }

    ReplaceAnswer answer = ReplaceAnswer::cancel;
    std::vector<Asked> asked;
};

// What a file is on the disk: its bytes, and whether it is the very same file, untouched.
struct FileState {
    std::string bytes;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    unsigned mode = 0;
    bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> state_of(const fs::path& folder) {
    std::map<std::string, FileState> state;
    for (const std::string& name : list_tree(folder)) {
        FileState file;
        const fs::path path = folder / path_from_utf8(name);
        if (!name.ends_with('/')) {
            file.bytes = read_file(path);
        }
#ifndef _WIN32
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            file.inode = info.st_ino;
            file.modified_ns =
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            file.mode = info.st_mode;
        }
#endif
        state[name] = file;
    }
    return state;
}

// A distribution whose patch rebuilds an archive (begun during verification) and copies a file
// into a folder, with the digests of both outputs listed.
class ExistingOutputsTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        write_dat(source() / "data.dat",
                  {{"a.txt", pseudo_random_bytes(9000, 1)}, {"b.txt", "old B"}, {"c.txt", "CC"}});
        write_zip(root_ / "plain.zip",
                  {{"data/b.txt", "new B"}, {"notes.txt", pseudo_random_bytes(300000, 2)}});
        encode_patch(root_ / "plain.zip", root_ / "patch.dat", kPassword);
        fs::remove(root_ / "plain.zip");
        config_ =
            ConfigJson{{"checksums", {{"data.dat", md5_hex(read_file(source() / "data.dat"))}}},
                       {"output_structure", {{"data.dat", ""}, {"notes.txt", "docs"}}}};
        // the outputs as a run into an empty folder makes them
        AskedReporter reference;
        ASSERT_TRUE(
            apply_patch_process(inputs(root_ / "reference"), typed_config(config_), reference)
                .succeeded());
        data_ = read_file(root_ / "reference/data.dat");
        notes_ = read_file(root_ / "reference/docs/notes.txt");
        config_["output_checksums"] = {{"data.dat", md5_hex(data_)},
                                       {"docs/notes.txt", md5_hex(notes_)}};
        reference_calls_ = reference.calls;
        fs::remove_all(root_ / "reference");
    }

    fs::path source() const { return root_ / "sour"; }
    fs::path target() const { return root_ / "chinese"; }
    RunInputs inputs(const fs::path& target_dir) const {
        return {path_to_utf8(root_ / "patch.dat"), path_to_utf8(source()), path_to_utf8(target_dir),
                kPassword};
    }

    RunOutcome run(AskedReporter& reporter) const {
        const RunOutcome outcome =
            apply_patch_process(inputs(target()), typed_config(config_), reporter);
        EXPECT_EQ(reporter.finish_count(), 1);
        EXPECT_EQ(list_tree(temp_location()), Names{}) << "workspace left behind";
        return outcome;
    }

    ConfigJson config_;
    std::string data_;
    std::string notes_;
    std::vector<ReporterCall> reference_calls_;
};

// A second run over its own right outputs writes nothing and asks nothing: the files are the same
// files, untouched, and the user sees the same statuses and progress, the look at the folder aside.
TEST_F(ExistingOutputsTest, ARunOverItsOwnRightOutputsLeavesThemUntouchedAndAsksNothing) {
    AskedReporter first;
    ASSERT_TRUE(run(first).succeeded());
    const auto before = state_of(target());

    AskedReporter second;
    const RunOutcome outcome = run(second);

    EXPECT_TRUE(outcome.succeeded());
    EXPECT_TRUE(second.asked.empty());
    EXPECT_EQ(state_of(target()), before);
    Names expected = first.statuses();
    expected.insert(expected.begin() + 2, run_status::kLookingAtOutputFolder);
    EXPECT_EQ(second.statuses(), expected);
    // each output's own step is shown; the steps inside a rebuild are not, as none takes place
    const std::vector<double> written = first.progress();
    auto from = written.begin();
    for (const double step : second.progress()) {
        from = std::find(from, written.end(), step);
        EXPECT_NE(from, written.end()) << step << " is not among the first run's steps in order";
    }
    EXPECT_EQ(second.progress().back(), 1.0);
    EXPECT_EQ(second.infos(), first.infos());
}

struct UsersFileCase {
    const char* label;
    // puts the user's files and this patch's right ones in the output folder
    std::function<void(const fs::path& target, const std::string& data, const std::string& notes)>
        setup;
    Names asked;  // the files named, in plan order
    Names left;   // files of this patch's that stay the same files
};

class UsersFilesTest : public ExistingOutputsTest,
                       public ::testing::WithParamInterface<UsersFileCase> {};

// The user's files are named before any output takes its place: kept, nothing in the output
// folder changes and the run ends as stopped; replaced, the run goes on as always.
TEST_P(UsersFilesTest, AreNamedThenKeptOrReplacedAsAnswered) {
    const UsersFileCase& c = GetParam();
    c.setup(target(), data_, notes_);
    const auto before = state_of(target());

    AskedReporter keep;
    keep.answer = ReplaceAnswer::cancel;
    const RunOutcome kept = run(keep);

    EXPECT_TRUE(kept.stopped());
    ASSERT_EQ(keep.asked.size(), 1u);
    EXPECT_EQ(keep.asked[0].count, c.asked.size());
    EXPECT_EQ(keep.asked[0].names, c.asked);
    EXPECT_EQ(keep.asked[0].folder, shown_folder(target()));
    EXPECT_EQ(state_of(target()), before) << "the output folder changed";
    EXPECT_TRUE(keep.errors().empty());
    EXPECT_TRUE(keep.infos().empty());
    EXPECT_EQ(keep.last_status(), std::string(run_status::kReplaceDeclined));
    // asked once verification is over, before decoding
    const Names statuses = keep.statuses();
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), run_status::kDecoding), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "正在校验: data.dat"), statuses.end());

    AskedReporter replace;
    replace.answer = ReplaceAnswer::replace;
    const RunOutcome replaced = run(replace);

    EXPECT_TRUE(replaced.succeeded())
        << (replace.errors().empty() ? "" : replace.errors()[0].second);
    EXPECT_EQ(replace.asked.size(), 1u);
    EXPECT_EQ(read_file(target() / "data.dat"), data_);
    EXPECT_EQ(read_file(target() / "docs/notes.txt"), notes_);
    const auto after = state_of(target());
    for (const std::string& name : c.left) {
        EXPECT_EQ(after.at(name), before.at(name)) << name << " was written again";
    }
}

std::vector<UsersFileCase> users_file_cases() {
    std::vector<UsersFileCase> cases = {
        {"OtherBytes",
         [](const fs::path& target, const std::string&, const std::string&) {
             write_file(target / "docs/notes.txt", "我的笔记");
         },
         {"docs/notes.txt"},
         {}},
        {"BothOtherBytes",
         [](const fs::path& target, const std::string&, const std::string&) {
             write_file(target / "data.dat", "my archive");
             write_file(target / "docs/notes.txt", "我的笔记");
         },
         {"data.dat", "docs/notes.txt"},
         {}},
        // one right file of this patch's stays, the other is the user's
        {"OneRightOneOther",
         [](const fs::path& target, const std::string& data, const std::string&) {
             write_file(target / "data.dat", data);
             write_file(target / "docs/notes.txt", "我的笔记");
         },
         {"docs/notes.txt"},
         {"data.dat"}},
    };
#ifndef _WIN32
    // a read-only file is kept on purpose, whatever it holds
    cases.push_back({"ReadOnlyWithTheRightBytes",
                     [](const fs::path& target, const std::string&, const std::string& notes) {
                         write_file(target / "docs/notes.txt", notes);
                         fs::permissions(target / "docs/notes.txt", fs::perms::owner_read |
                                                                        fs::perms::group_read |
                                                                        fs::perms::others_read);
                     },
                     {"docs/notes.txt"},
                     {}});
    // a link is the user's, even to the right bytes
    cases.push_back({"LinkToTheRightBytes",
                     [](const fs::path& target, const std::string& data, const std::string&) {
                         write_file(target.parent_path() / "elsewhere.dat", data);
                         fs::create_directories(target);
                         fs::create_symlink(target.parent_path() / "elsewhere.dat",
                                            target / "data.dat");
                     },
                     {"data.dat"},
                     {}});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsersFilesTest, ::testing::ValuesIn(users_file_cases()),
                         [](const ::testing::TestParamInfo<UsersFileCase>& info) {
                             return info.param.label;
                         });

// A re-run over right outputs on a nearly full disk: the outputs it leaves need no room, so only
// the decoded patch has to fit, with the disk's reserve kept free.
TEST_F(ExistingOutputsTest, ARerunOverRightOutputsOnANearlyFullDiskNeedsRoomForThePatchAlone) {
    AskedReporter first;
    ASSERT_TRUE(run(first).succeeded());
    const auto before = state_of(target());
    const std::vector<std::uint8_t> key(kPassword,
                                        kPassword + std::char_traits<char>::length(kPassword));
    const auto needs = work_out_space_needs(
        {root_ / "patch.dat", key, typed_config(config_).output_structure, source(), target()});
    ASSERT_TRUE(needs);
    ASSERT_GT(needs->output_bytes, 200000u);
    // a 1 GiB disk keeps 1 % of itself free
    constexpr std::uint64_t kCapacity = std::uint64_t{1} << 30;
    const std::uint64_t reserve = kCapacity / 100;
    std::uint64_t available = needs->temp_bytes + reserve;
    const AvailableSpaceOverride space([&](const fs::path&) { return available; },
                                       [](const fs::path&) { return kCapacity; });

    AskedReporter second;
    const RunOutcome outcome = run(second);

    EXPECT_TRUE(outcome.succeeded()) << (second.errors().empty() ? "" : second.errors()[0].second);
    EXPECT_EQ(state_of(target()), before);

    // one byte less and the reserve would be touched
    available -= 1;
    AskedReporter third;
    const RunOutcome refused = run(third);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.failure->kind, FailureKind::no_room);
    ASSERT_EQ(refused.failure->shortfalls.size(), 1u);
    EXPECT_EQ(refused.failure->shortfalls[0].needed, needs->temp_bytes + reserve);
    EXPECT_EQ(state_of(target()), before);
}

TEST(RoomReserveTest, TheSmallerOf64MiBAndOnePerCentOfTheDisk) {
    EXPECT_EQ(room_reserve(std::nullopt), 0u);
    EXPECT_EQ(room_reserve(100 * kMiB), kMiB);
    EXPECT_EQ(room_reserve(std::uint64_t{6400} * kMiB), 64 * kMiB);
    EXPECT_EQ(room_reserve(std::uint64_t{1} << 50), 64 * kMiB);
}

// The room the archive begun during verification already takes is counted in whole blocks by
// both checks, so that a disk that had the room before verification still has it after.
TEST_F(ExistingOutputsTest, TheRoomChecksBeforeAndAfterVerificationCountAlike) {
    config_["output_structure"] = {{"data.dat", ""}};
    config_.erase("output_checksums");
    const std::vector<std::uint8_t> key(kPassword,
                                        kPassword + std::char_traits<char>::length(kPassword));
    const auto needs = work_out_space_needs(
        {root_ / "patch.dat", key, typed_config(config_).output_structure, source(), target()});
    ASSERT_TRUE(needs);
    // exactly the room the run needs, less what its hidden file takes meanwhile, as a disk would
    const fs::path hidden = target() / ".data.dat.partial";
    bool hidden_seen = false;
    const AvailableSpaceOverride space([&](const fs::path&) {
        std::error_code absent;
        const std::uintmax_t written = fs::file_size(hidden, absent);
        hidden_seen = hidden_seen || !absent;
        return needs->temp_bytes + needs->output_bytes - (absent ? 0 : bytes_in_blocks(written));
    });

    AskedReporter reporter;
    const RunOutcome outcome = run(reporter);

    EXPECT_TRUE(hidden_seen) << "the archive was not begun during verification";
    EXPECT_TRUE(outcome.succeeded())
        << (reporter.errors().empty() ? "" : reporter.errors()[0].second);
}

}  // namespace
}  // namespace patch_app::testing
