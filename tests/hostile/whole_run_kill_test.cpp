// Runs of a distribution of four data archives and three copies, with every output checked and an
// earlier output in the output folder, killed with SIGKILL at moments spread over the whole run:
// half of them where the run reports a given progress, half at given times. After each kill every
// output holds its earlier content or is complete, the source folder is digest-identical, and a
// second run succeeds. The kills and what each left are printed as a table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hostile_test_support.hpp"

namespace patch_app::testing {
namespace {

#ifndef _WIN32

constexpr const char* kPassword = "kill -9 口令";
constexpr int kArchives = 4;
constexpr int kEntries = 40;

class KillsOverAWholeRunTest : public DistributionTest {
  protected:
    KillsOverAWholeRunTest() : DistributionTest(kPassword) {}

    void SetUp() override {
        DistributionTest::SetUp();
        std::vector<ZipMember> members;
        ConfigJson plan = ConfigJson::object();
        ConfigJson checksums = ConfigJson::object();
        for (int archive = 0; archive < kArchives; ++archive) {
            const std::string name = "data" + std::to_string(archive);
            std::vector<DatEntry> entries;
            for (int i = 0; i < kEntries; ++i) {
                const unsigned seed = static_cast<unsigned>(archive * 100 + i);
                const std::string entry = "entry" + std::to_string(i) + ".bin";
                entries.push_back({entry, pseudo_random_bytes((16 + seed % 9 * 16) << 10, seed)});
                if (i % 3 == 0) {
                    members.push_back({name + "/" + entry,
                                       pseudo_random_bytes((8 + seed % 5 * 24) << 10, seed + 7)});
                }
            }
            write_dat(source() / (name + ".dat"), entries);
            checksums[name + ".dat"] = md5_hex(read_file(source() / (name + ".dat")));
            plan[name + ".dat"] = archive < 2 ? "" : "pak";
        }
        members.push_back({"movie.bik", pseudo_random_bytes(3 << 20, 1)});
        members.push_back({"readme_cn.txt", "说明"});
        members.push_back({"font.ttf", pseudo_random_bytes(1 << 20, 2)});
        plan["movie.bik"] = "movies";
        plan["readme_cn.txt"] = "";
        plan["font.ttf"] = "fonts";
        make_patch(members, ZipCompression::store);
        config_ = ConfigJson{{"checksums", checksums}, {"output_structure", plan}};
        // the complete output, from an undisturbed run; its digests become the checked ones
        check_outputs_against_a_reference_run(config_);
    }

    // An earlier MOD in the output folder: every output but one, with other bytes.
    void put_earlier_output() const {
        fs::remove_all(target());
        for (const char* name : {"data0.dat", "data1.dat", "pak/data2.dat", "movies/movie.bik",
                                 "readme_cn.txt", "fonts/font.ttf"}) {
            write_file(target() / name,
                       "earlier " + std::string(name) + pseudo_random_bytes(70000, 9));
        }
    }

    ConfigJson config_;
};

// What one output holds after a kill, or why that is wrong.
std::string judge_output(const std::string& name, const FolderContent& now,
                         const FolderContent& earlier, const FolderContent& complete) {
    const auto found = now.find(name);
    const auto was = earlier.find(name);
    if (found == now.end()) {
        return was == earlier.end() ? "absent" : "LOST";
    }
    if (found->second == complete.at(name)) {
        return "new";
    }
    if (was != earlier.end() && found->second == was->second) {
        return "earlier";
    }
    return "DAMAGED";
}

TEST_F(KillsOverAWholeRunTest, EveryOutputIsEarlierOrCompleteAndTheNextRunSucceeds) {
    put_earlier_output();
    const FolderContent earlier = folder_content(target());

    // the quickest of a few undisturbed runs, so that the timed kills land inside a run
    auto run_time = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        put_earlier_output();
        const auto started = std::chrono::steady_clock::now();
        const ChildOutcome whole = run_in_child(inputs(target()), config_, {});
        run_time = std::min(run_time, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started));
        ASSERT_EQ(whole.ending, ChildOutcome::Ending::finished);
        ASSERT_EQ(whole.reporter.infos().size(), 1u) << whole.reporter.errors().front().second;
    }

    std::ostringstream table;
    table << "| # | kill | last status | progress | outputs | .partial left | next run |\n"
          << "|---|---|---|---|---|---|---|\n";
    int attempts = 0;
    // One kill and everything checked after it; whether the run was still going when it came.
    const auto kill_once = [&](const std::string& trigger, const ChildSetup& setup) {
        SCOPED_TRACE(trigger);
        put_earlier_output();
        fs::remove_all(temp_location());
        fs::create_directory(temp_location());

        const ChildOutcome outcome = run_in_child(inputs(target()), config_, setup);

        EXPECT_NE(outcome.ending, ChildOutcome::Ending::other);
        const FolderContent now = folder_content(target());
        int fresh = 0, kept = 0, absent = 0, partials = 0;
        for (const auto& [name, digest] : complete_) {
            if (name.ends_with('/')) {
                continue;
            }
            const std::string state = judge_output(name, now, earlier, complete_);
            EXPECT_TRUE(state == "new" || state == "earlier" || state == "absent")
                << name << ": " << state;
            fresh += state == "new";
            kept += state == "earlier";
            absent += state == "absent";
        }
        for (const auto& [name, digest] : now) {
            if (name.ends_with(".partial")) {
                ++partials;
            } else {
                EXPECT_TRUE(complete_.contains(name)) << "unexpected " << name;
            }
        }
        EXPECT_EQ(folder_content(source()), source_);

        RecordingReporter second;
        apply_patch_process(inputs(target()), typed_config(config_), second);
        const bool second_ok = second.infos().size() == 1 && second.errors().empty();
        EXPECT_TRUE(second_ok) << (second.errors().empty() ? "" : second.errors()[0].second);
        EXPECT_EQ(folder_content(target()), complete_);
        // the next run also took away what the killed one left in the temporary location
        EXPECT_EQ(list_tree(temp_location()), std::vector<std::string>{});

        const auto progress = outcome.reporter.progress();
        char progress_text[16];
        std::snprintf(progress_text, sizeof progress_text, "%.3f",
                      progress.empty() ? 0.0 : progress.back());
        table << "| " << ++attempts << " | " << trigger
              << (outcome.ending == ChildOutcome::Ending::killed     ? ""
                  : outcome.ending == ChildOutcome::Ending::finished ? " (run had ended)"
                                                                     : " (CHILD FAILED)")
              << " | " << outcome.reporter.last_status().value_or("") << " | " << progress_text
              << " | " << fresh << " new, " << kept << " earlier, " << absent << " absent | "
              << partials << " | " << (second_ok ? "succeeded" : "FAILED") << " |\n";
        return outcome.ending == ChildOutcome::Ending::killed;
    };

    constexpr int kEach = 12;
    int killed = 0;
    for (int i = 0; i < kEach; ++i) {
        const double at = 0.02 + 0.97 * i / (kEach - 1);
        char trigger[32];
        std::snprintf(trigger, sizeof trigger, "progress %.2f", at);
        killed += kill_once(trigger, {.stop_at_progress = at}) ? 1 : 0;
    }
    // Timed kills spread over the run's length; a run quicker than measured shrinks the rest.
    int timed = 0;
    for (int attempt = 0; timed < kEach && attempt < 3 * kEach; ++attempt) {
        const auto at = run_time * (2 * timed + 1) / (2 * kEach);
        if (kill_once("after " + std::to_string(at.count() / 1000) + " ms", {.kill_after = at})) {
            ++timed;
        } else {
            run_time = run_time * 3 / 4;
        }
    }
    killed += timed;
    std::cout << "undisturbed run: " << run_time.count() / 1000 << " ms\n" << table.str();
    RecordProperty("kills", killed);
    EXPECT_GE(killed, 20);
}

#endif

}  // namespace
}  // namespace patch_app::testing
