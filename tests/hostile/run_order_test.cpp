// A run's steps happen when they are shown, whatever the run writes while it verifies: a listed
// archive that an output rebuilds has its kept entries written during verification, before any
// byte of the patch is decoded. Each row looks at one moment where that could show: the first
// status, a mismatch, a disk that fills while the sources are read, and a kill then.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "hostile_test_support.hpp"
#include "run/output/free_space.hpp"
#include "run/output/staged_output.hpp"

namespace patch_app::testing {
namespace {

constexpr const char* kPassword = "顺序 order 口令";
constexpr std::uint64_t kMiB = 1 << 20;

// Records what the temporary location holds whenever the run shows something.
class WatchingReporter : public RecordingReporter {
  public:
    WatchingReporter(fs::path temp_location, std::function<void(const std::string&)> on_status)
        : temp_location_(std::move(temp_location)), on_status_(std::move(on_status)) {}

    void update_status(const std::string& text) override {
        look("status " + text);
        if (on_status_) {
            on_status_(text);
        }
        RecordingReporter::update_status(text);
    }
    void show_error(const std::string& title, const std::string& message) override {
        look("error " + title);
        RecordingReporter::show_error(title, message);
    }

    // For each call watched, whether the temporary location held anything then.
    std::vector<std::pair<std::string, bool>> seen;

  private:
    // Without throwing: on Windows a folder being removed cannot be listed, and a throw here
    // would end the run.
    void look(const std::string& call) {
        std::error_code error;
        const bool empty = fs::is_empty(temp_location_, error);
        seen.emplace_back(call, error || !empty);
    }

    fs::path temp_location_;
    std::function<void(const std::string&)> on_status_;
};

class RunOrderTest : public DistributionTest {
  protected:
    RunOrderTest() : DistributionTest(kPassword) {}

    // An archive large enough that its rebuild is well under way while it is verified, a small
    // one listed after it, a copy, and an earlier MOD in the output folder.
    void SetUp() override {
        DistributionTest::SetUp();
        std::vector<DatEntry> entries;
        for (int i = 0; i < 24; ++i) {
            entries.push_back({"entry" + std::to_string(i),
                               pseudo_random_bytes(512 * 1024, static_cast<unsigned>(i))});
        }
        write_dat(source() / "big.dat", entries);
        write_dat(source() / "small.dat", {{"one", "1"}, {"two", "2"}});
        make_patch({{"big/entry3", pseudo_random_bytes(700000, 50)},
                    {"small/two", "新的 2"},
                    {"movie.bik", pseudo_random_bytes(kMiB, 51)}},
                   ZipCompression::store);
        config_ = ConfigJson{
            {"checksums",
             {{"big.dat", md5_hex(read_file(source() / "big.dat"))},
              {"small.dat", md5_hex(read_file(source() / "small.dat"))}}},
            {"output_structure", ConfigJson::parse(R"({"movie.bik": "movies", "big.dat": "data",
                                                    "small.dat": ""})")}};
        check_outputs_against_a_reference_run(config_);
        put_earlier_output();
        earlier_ = folder_content(target());
    }

    void put_earlier_output() const {
        fs::remove_all(target());
        write_file(target() / "movies/movie.bik", "earlier movie");
        write_file(target() / "small.dat", "earlier small");
    }

    ConfigJson config_;
    FolderContent earlier_;
};

bool shown(const RecordingReporter& reporter, const std::string& status) {
    for (const std::string& text : reporter.statuses()) {
        if (text == status) {
            return true;
        }
    }
    return false;
}

TEST_F(RunOrderTest, EachStepHappensWhenItIsShown) {
    struct Case {
        const char* label;
        std::function<void(ConfigJson&)> arrange;
        bool room_taken_while_verifying;
        std::function<void(const WatchingReporter&, const FolderContent& after)> check;
    };
    const std::vector<Case> cases = {
        {"the first status comes before the patch is decoded", [](ConfigJson&) {}, false,
         [&](const WatchingReporter& run, const FolderContent& after) {
             ASSERT_FALSE(run.seen.empty());
             EXPECT_EQ(run.seen.front().first, "status 正在校验源文件...");
             EXPECT_FALSE(run.seen.front().second) << "the workspace was there already";
             // the workspace appears with the decoding, not before
             for (const auto& [call, workspace] : run.seen) {
                 if (call == "status 正在解密补丁文件...") {
                     break;
                 }
                 EXPECT_FALSE(workspace) << call;
             }
             EXPECT_EQ(run.infos().size(), 1u)
                 << (run.errors().empty() ? "" : run.errors()[0].second);
             EXPECT_EQ(after, complete_);
         }},
        {"a mismatch of the first source",
         [](ConfigJson& config) { config["checksums"]["big.dat"] = std::string(32, '0'); }, false,
         [&](const WatchingReporter& run, const FolderContent& after) {
             ASSERT_EQ(run.errors().size(), 1u);
             EXPECT_EQ(run.errors()[0].first, "校验失败");
             for (const auto& [call, workspace] : run.seen) {
                 EXPECT_FALSE(workspace) << call;
             }
             EXPECT_FALSE(shown(run, "正在解密补丁文件..."));
             EXPECT_EQ(run.statuses().back(), "正在校验: big.dat");
             EXPECT_EQ(after, earlier_);
         }},
        {"room taken while the sources are read", [](ConfigJson&) {}, true,
         [&](const WatchingReporter& run, const FolderContent& after) {
             ASSERT_EQ(run.errors().size(), 1u);
             EXPECT_EQ(run.errors()[0].first, "错误");
             EXPECT_NE(run.errors()[0].second.find("所在磁盘空间不足！"), std::string::npos)
                 << run.errors()[0].second;
             EXPECT_FALSE(shown(run, "正在解密补丁文件..."));
             EXPECT_EQ(after, earlier_);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        put_earlier_output();
        ConfigJson config = config_;
        test.arrange(config);
        bool verifying = false;
        // plenty of room at first; once a source is being read, as good as none
        const AvailableSpaceOverride room([&](const fs::path&) -> std::optional<std::uint64_t> {
            return verifying && test.room_taken_while_verifying ? 4096 : std::uint64_t{1} << 40;
        });
        WatchingReporter run(temp_location(), [&](const std::string& status) {
            verifying = verifying || status.starts_with("正在校验: ");
        });
        apply_patch_process(inputs(target()), typed_config(config), run);
        test.check(run, folder_content(target()));
        EXPECT_EQ(list_tree(temp_location()), std::vector<std::string>{}) << "workspace left";
        EXPECT_EQ(folder_content(source()), source_);
    }
}

#ifndef _WIN32
TEST_F(RunOrderTest, AKillDuringVerificationLeavesNothingThatOutlastsTheNextRun) {
    // killed once the large archive is verified, its kept entries written, the small one not yet
    const ChildOutcome killed = run_in_child(inputs(target()), config_, {.stop_at_progress = 0.1});
    ASSERT_EQ(killed.ending, ChildOutcome::Ending::killed);
    EXPECT_EQ(killed.reporter.last_status(), "正在校验: big.dat");
    const FolderContent after_kill = folder_content(target());
    EXPECT_TRUE(after_kill.contains("data/.big.dat.partial")) << "nothing was written early";
    for (const auto& [name, digest] : earlier_) {
        EXPECT_EQ(after_kill.at(name), digest) << name;
    }

    RecordingReporter second;
    apply_patch_process(inputs(target()), typed_config(config_), second);
    ASSERT_EQ(second.infos().size(), 1u);
    EXPECT_EQ(folder_content(target()), complete_);  // no hidden file among them
}
#endif

}  // namespace
}  // namespace patch_app::testing
