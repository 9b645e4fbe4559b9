// A whole headless run on realistic sizes, stage by stage, against the standard tool that does
// each stage's work on the same bytes in the same run:
//   verification       md5sum over the listed source files
//   decoding           cp of the patch file
//   extraction         bsdtar -xf of the decoded ZIP
//   output production  cp -r of the output folder the run wrote
// The workload is made once, deterministically: a source folder of four "PS_FS_V1" archives with
// thousands of entries of mixed sizes plus plain files, a patch that replaces about a tenth of the
// entries and adds files, and its configuration with checksums. The run happens in a child
// process of its own (this program started again), so its peak memory is the run's alone. Each
// round runs the tool twice: as configured, and with "output_checksums", which makes the run check
// every file it writes (the digests are those of the first, untimed run's output: only the check's
// cost is measured here, its findings are the tests' business).
// --compare-with PATH names a whole_run_bench built from e0717b0, whose run went step by step
// and read the sources apart from the rebuilds; each round runs its child on the same workload
// too, and the whole run is judged against it.
//
// usage: whole_run_bench [--size-gib G | --size MiB] [--repeat N] [--keep]
//                        [--compare-with PATH] [work folder]
// --keep leaves the workload in the work folder, and a later run with the same size uses it.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "run/config/config.hpp"
#include "run/digests/md5.hpp"
#include "run_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Blob;
using bench::Clock;
using bench::Content;

constexpr const char* kProgram = "whole_run_bench";
constexpr double kMaxRatio = 1.1;       // each stage against its tool
constexpr double kMaxWholeRatio = 0.5;  // the whole run against the tools' sum
constexpr double kMaxOlderRatio = 1.0;  // the whole run against the older build's
constexpr const char* kOlderCommit = "e0717b0";
constexpr double kMaxCheckedRatio = 0.9;  // the whole run with its outputs checked
constexpr double kMaxPeakMiB = 100.0;
constexpr int kArchiveCount = 4;
constexpr double kArchiveShare = 0.8;  // of the source folder; plain files take the rest
constexpr const char* kPassword = "基准 bench 口令";
constexpr const char* kCheckedConfigName = "patch_app_config_checked.json";

// Plans the workload; writes it only when write_files is set, so that a kept one can be reused.
bench::Workload make_workload(const fs::path& work_dir, double size_gib, bool write_files) {
    const auto total = static_cast<std::uint64_t>(size_gib * 1024 * 1024 * 1024);
    const std::uint64_t archive_size =
        static_cast<std::uint64_t>(total * kArchiveShare) / kArchiveCount;
    const std::uint64_t plain_size = total - archive_size * kArchiveCount;
    bench::WorkloadWriter writer(work_dir, write_files, "整体运行基准");
    for (int number = 0; number < kArchiveCount; ++number) {
        writer.add_rebuilt_archive(bench::plan_archive(number, archive_size));
    }

    // Plain files: two films and some sound and configuration files, all checked.
    std::vector<std::pair<std::string, Blob>> plain = {
        {"movies/intro.bik", {11, plain_size * 45 / 100, Content::noise}},
        {"movies/ending.bik", {12, plain_size * 35 / 100, Content::noise}},
    };
    for (int i = 0; i < 16; ++i) {
        plain.push_back({"sound/bgm_" + std::to_string(i) + ".ogg",
                         {20 + static_cast<std::uint64_t>(i), plain_size / 100, Content::noise}});
        plain.push_back({"config/settings_" + std::to_string(i) + ".ini",
                         {40 + static_cast<std::uint64_t>(i),
                          4000 + 300 * static_cast<std::uint64_t>(i), Content::text}});
    }
    for (const auto& [name, blob] : plain) {
        writer.add_source_file(name, blob);
    }

    // Files the patch adds: a dubbed film, a font and translated texts.
    std::vector<std::pair<std::string, Blob>> added = {
        {"intro_cn.bik", {61, plain_size * 20 / 100, Content::noise}},
        {"font_cjk.ttf", {62, 9 << 20, Content::noise}},
    };
    for (int i = 0; i < 24; ++i) {
        added.push_back({"strings_" + std::to_string(i) + ".txt",
                         {70 + static_cast<std::uint64_t>(i),
                          20000 + 3000 * static_cast<std::uint64_t>(i), Content::text}});
    }
    for (const auto& [name, blob] : added) {
        const std::string sub_dir = name.ends_with(".bik")   ? "movies"
                                    : name.ends_with(".ttf") ? "fonts"
                                                             : "text";
        writer.add_output(name, blob, sub_dir);
    }
    return writer.finish(kPassword);
}

// ---- measuring ---------------------------------------------------------------------------

struct Round {
    std::array<double, bench::kStageCount> tool{};
    std::array<double, bench::kStageCount> baseline{};
    double whole = 0;
    double peak_mib = 0;
    double checked_output = 0;  // output production and the check of what it wrote
    double checked_whole = 0;
    double older_whole = 0;  // the older build's whole run
};

class Bench {
  public:
    Bench(fs::path work_dir, const bench::Workload& load, fs::path older)
        : work_dir_(std::move(work_dir)), load_(load), older_(std::move(older)) {}

    Round round(bool tool_first) {
        Round result;
        if (tool_first) {
            run_tool(result);
            run_older(result);
            run_checked_tool(result);
            run_baselines(result);
        } else {
            run_baselines(result);
            run_checked_tool(result);
            run_older(result);
            run_tool(result);
        }
        return result;
    }

    bool compares() const { return !older_.empty(); }

    // Runs the older build once; when it cannot do this workload, says why and compares no more.
    std::string try_older() {
        try {
            Round ignored;
            run_older(ignored);
            return {};
        } catch (const std::exception& error) {
            older_.clear();
            return error.what();
        }
    }

    // The configuration once more, with the digests of every file the run writes.
    void write_checked_config() const {
        if (!fs::exists(target_dir())) {
            Round ignored;
            run_tool(ignored);
        }
        patch_app::PatchConfig config =
            patch_app::load_config(work_dir_ / patch_app::kConfigFileName);
        config.output_checksums.clear();
        for (const auto& [name, size] : load_.expected_sizes) {
            config.output_checksums.push_back(
                {name, patch_app::calculate_md5(target_dir() / name).value()});
        }
        std::ofstream(work_dir_ / kCheckedConfigName) << patch_app::config_file_text(config);
    }

  private:
    void run_checked_tool(Round& result) const {
        Round checked;
        run_tool(checked, kCheckedConfigName);
        result.checked_output = checked.tool[3];
        result.checked_whole = checked.whole;
        result.peak_mib = std::max(result.peak_mib, checked.peak_mib);
    }

    void run_tool(Round& result, const char* config_name = patch_app::kConfigFileName) const {
        const bench::StageRun run = bench::run_child(work_dir_, config_name, {});
        bench::check_output_sizes(work_dir_, load_.expected_sizes);
        result.tool = run.stage_seconds;
        result.whole = run.usage.seconds;
        result.peak_mib = std::max(result.peak_mib, run.usage.peak_mib);
    }

    void run_older(Round& result) const {
        if (older_.empty()) {
            return;
        }
        const bench::StageRun run =
            bench::run_child(work_dir_, patch_app::kConfigFileName, {}, older_);
        bench::check_output_sizes(work_dir_, load_.expected_sizes);
        result.older_whole = run.usage.seconds;
    }

    void run_baselines(Round& result) const {
        // cp -r copies the run's output; the first round's run makes one when baselines go first
        if (!fs::exists(target_dir())) {
            Round ignored;
            run_tool(ignored);
        }
        const auto usages = bench::run_stage_baselines(work_dir_, load_.checked_files, {});
        for (std::size_t stage = 0; stage < bench::kStageCount; ++stage) {
            result.baseline[stage] = usages[stage].seconds;
        }
    }

    fs::path target_dir() const { return work_dir_ / bench::kTargetFolder; }

    fs::path work_dir_;
    const bench::Workload& load_;
    fs::path older_;  // empty: no comparison
};

// Prints one stage's line; true when the median of the rounds' ratios meets the target.
bool ratio_row_meets(const char* label, const char* baseline_name, const std::vector<double>& tool,
                     const std::vector<double>& baseline, double max_ratio = kMaxRatio) {
    return bench::print_ratio_row(label, tool, baseline_name, baseline) <= max_ratio;
}

int run(double size_gib, int repeat, const fs::path& given_work_dir, bool keep,
        const fs::path& older) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path work_dir = bench::prepare_run_folder(folder);
    const std::string size_text = std::to_string(size_gib);
    const bool reuse = bench::kept_workload_fits(work_dir, size_text);
    std::printf("whole_run_bench: %s a %.2f GiB workload in %s\n", reuse ? "reusing" : "making",
                size_gib, work_dir.c_str());
    const auto made = Clock::now();
    const bench::Workload load = make_workload(work_dir, size_gib, !reuse);
    bench::kept_workload_made(work_dir, size_text);
    ::sync();  // the workload's write-back must not run during the measurements
    std::printf(
        "  source %.0f MiB in %zu files (%d archives, %llu entries), %llu entries replaced,\n"
        "  patch %.0f MiB, made in %.0f s\n",
        static_cast<double>(load.source_bytes) / (1 << 20), load.checked_files.size(),
        kArchiveCount, static_cast<unsigned long long>(load.entry_count),
        static_cast<unsigned long long>(load.replaced_count),
        static_cast<double>(fs::file_size(work_dir / bench::kPatchName)) / (1 << 20),
        std::chrono::duration<double>(Clock::now() - made).count());

    Bench bench(work_dir, load, older);
    bench.write_checked_config();
    const std::string older_failure = older.empty() ? std::string() : bench.try_older();
    bench.round(true);  // untimed: tool and baselines meet a warm cache alike
    std::vector<Round> rounds;
    for (int i = 0; i < repeat; ++i) {
        rounds.push_back(bench.round(i % 2 == 1));
    }

    std::printf(
        "warm cache (one untimed round first), %d rounds with tool and baselines taking turns\n"
        "at going first, sync before each; seconds and ratio are medians over the rounds,\n"
        "spread is the lowest and highest ratio of one round\n",
        repeat);
    bench::print_ratio_header("stage", "s");
    bool met = true;
    for (std::size_t stage = 0; stage < bench::kStageCount; ++stage) {
        std::vector<double> tool, baseline;
        for (const Round& round : rounds) {
            tool.push_back(round.tool[stage]);
            baseline.push_back(round.baseline[stage]);
        }
        met =
            ratio_row_meets(bench::kStages[stage], bench::kBaselineNames[stage], tool, baseline) &&
            met;
    }
    std::vector<double> whole, sum;
    double peak = 0;
    for (const Round& round : rounds) {
        whole.push_back(round.whole);
        double total = 0;
        for (double seconds : round.baseline) {
            total += seconds;
        }
        sum.push_back(total);
        peak = std::max(peak, round.peak_mib);
    }
    met = ratio_row_meets("whole run", "sum", whole, sum, kMaxWholeRatio) && met;
    const std::string older_label = std::string("whole run vs ") + kOlderCommit;
    if (bench.compares()) {
        std::vector<double> older_whole;
        for (const Round& round : rounds) {
            older_whole.push_back(round.older_whole);
        }
        met = ratio_row_meets(older_label.c_str(), (std::string(kOlderCommit) + " run").c_str(),
                              whole, older_whole, kMaxOlderRatio) &&
              met;
    } else if (!older.empty()) {
        std::printf("%s: not measured: %s\n", older_label.c_str(), older_failure.c_str());
        met = false;
    }
    std::vector<double> checked_output, output_baseline, checked_whole;
    for (const Round& round : rounds) {
        checked_output.push_back(round.checked_output);
        output_baseline.push_back(round.baseline[3]);
        checked_whole.push_back(round.checked_whole);
    }
    std::printf("with \"output_checksums\": every written file checked\n");
    met = ratio_row_meets("output+check", bench::kBaselineNames[3], checked_output,
                          output_baseline) &&
          met;
    const bool checked_met =
        ratio_row_meets("whole, checked", "sum", checked_whole, sum, kMaxCheckedRatio);
    met = checked_met && met;
    std::printf(
        "cp copies inside the kernel (copy_file_range); decoding has to pass every byte through\n"
        "the program, so its ratio is bounded below by that extra trip; a rebuild's kept entries\n"
        "move to offsets other than the source's, which costs the kernel's copy more than cp's\n"
        "copy of a whole file at equal offsets\n");
    std::printf("peak memory of the run (ru_maxrss): %.1f MiB\n", peak);
    met = met && peak < kMaxPeakMiB;
    char older_target[64] = "";
    if (!older.empty()) {
        std::snprintf(older_target, sizeof older_target, ", whole run <= %.1f x %s's",
                      kMaxOlderRatio, kOlderCommit);
    }
    std::printf(
        "targets (each stage <= %.1f x its tool, whole run <= %.1f x their sum, the checked\n"
        "whole run <= %.1f x their sum%s, peak < %.0f MiB): %s\n",
        kMaxRatio, kMaxWholeRatio, kMaxCheckedRatio, older_target, kMaxPeakMiB,
        met ? "met" : "MISSED");

    bench::clean_run_folder(folder, work_dir, keep, {kCheckedConfigName});
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], bench::kChildFlag) == 0) {
        return bench::child_run(kProgram, argv[2], argv[3], kPassword);
    }
    double size_gib = 2.0;
    int repeat = 3;
    bool keep = false;
    fs::path work_dir;
    fs::path older;
    const bench::Option options[] = {
        {"--size-gib", [&](const char* value) { size_gib = std::atof(value); }},
        // MiB, as the other benchmarks take it
        {"--size", [&](const char* value) { size_gib = std::atof(value) / 1024.0; }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        {"--keep", [&](const char*) { keep = true; }, false},
        {"--compare-with", [&](const char* value) { older = fs::absolute(value); }},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: whole_run_bench [--size-gib G | --size MiB] [--repeat N] [--keep] "
            "[--compare-with PATH] [work folder]")) {
        return 2;
    }
    if (!(size_gib >= 0.01)) {
        std::fprintf(stderr, "whole_run_bench: the size must be at least 0.01 GiB\n");
        return 2;
    }
    return bench::run_reporting_errors(
        kProgram, [&] { return run(size_gib, repeat, work_dir, keep, older); });
}
