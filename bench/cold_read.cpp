// What a whole headless run reads from the disk when the page cache is cold and too small to hold
// its source files, against one plain read of the same files (cat); and its cold time against the
// standard tools' cold times, stage by stage, as whole_run_bench measures them warm.
// The workload is made once, deterministically: two "PS_FS_V1" archives, three entries of each
// replaced by the patch, a configuration with the digests of both and an output plan that rebuilds
// both. Every measured program runs in a child process that enters a memory cgroup before it
// starts, after the page cache was dropped, so its reads come from the disk and its cache cannot
// keep a source for a second read. Bytes read are the child's ru_inblock x 512; the work folder's
// block device counts the same spans as a check, other programs' reads included.
// It needs root for the page cache and the cgroup; elsewhere it says why it skipped and exits 0.
//
// usage: cold_read_bench [--size MiB] [--limit MiB] [--repeat N] [--keep] [work folder]
// --size is each archive's (768 by default), --limit the cgroup's memory (384 by default); --keep
// leaves the workload in the work folder, and a later run with the same size uses it.

#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "run/config/config.hpp"
#include "run_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::ChildUsage;
using bench::Clock;

constexpr const char* kProgram = "cold_read_bench";
constexpr double kMaxReadRatio = 1.1;
constexpr double kMaxPeakMiB = 100.0;
constexpr int kArchiveCount = 2;
constexpr int kReplacedPerArchive = 3;
constexpr const char* kPassword = "冷读 bench 口令";
constexpr double kMiB = 1024.0 * 1024.0;

// Plans the workload; writes it only when write_files is set, so that a kept one can be reused.
bench::Workload make_workload(const fs::path& work_dir, std::uint64_t archive_size,
                              bool write_files) {
    bench::WorkloadWriter writer(work_dir, write_files, "冷读基准");
    for (int number = 0; number < kArchiveCount; ++number) {
        writer.add_rebuilt_archive(
            bench::plan_archive_replacing(number, archive_size, kReplacedPerArchive));
    }
    return writer.finish(kPassword);
}

// ---- measuring ---------------------------------------------------------------------------

// What the block device that holds path has read so far, in bytes; nothing where no block device
// holds it.
std::optional<std::uint64_t> device_bytes_read(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    std::ifstream stat_file("/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                            std::to_string(minor(status.st_dev)) + "/stat");
    std::uint64_t reads = 0, merged = 0, sectors = 0;
    if (!(stat_file >> reads >> merged >> sectors)) {
        return std::nullopt;
    }
    return sectors * 512;  // the kernel counts these sectors in 512 bytes whatever the device's
}

struct Measured {
    ChildUsage usage;
    std::optional<std::uint64_t> device_read;  // the device's count over the same span
};

struct Round {
    Measured run;
    bench::StageRun stages{};
    Measured plain_read;
    std::array<ChildUsage, bench::kStageCount> baselines{};
};

class Bench {
  public:
    Bench(fs::path work_dir, const bench::Workload& load, const bench::MemoryCgroup& cgroup)
        : work_dir_(std::move(work_dir)), load_(load) {
        launch_.cgroup = cgroup.path();
        launch_.cold = true;
    }

    Round round(bool run_first) {
        Round result;
        if (run_first) {
            run_tool(result);
            run_baselines(result);
        } else {
            run_baselines(result);
            run_tool(result);
        }
        return result;
    }

  private:
    Measured on_device(const std::function<ChildUsage()>& start) const {
        const auto before = device_bytes_read(work_dir_);
        const ChildUsage usage = start();
        const auto after = device_bytes_read(work_dir_);
        if (before && after) {
            return {usage, *after - *before};
        }
        return {usage, std::nullopt};
    }

    void run_tool(Round& result) const {
        bench::StageRun run;
        result.run = on_device([&] {
            run = bench::run_child(work_dir_, patch_app::kConfigFileName, launch_);
            return run.usage;
        });
        result.stages = run;
        bench::check_output_sizes(work_dir_, load_.expected_sizes);
    }

    void run_baselines(Round& result) const {
        // cp -r copies the run's output: the first round's run goes first and makes one
        std::vector<std::string> cat = {"cat"};
        cat.insert(cat.end(), load_.checked_files.begin(), load_.checked_files.end());
        bench::Launch in_sources = launch_;
        in_sources.working_dir = work_dir_ / bench::kSourceFolder;
        result.plain_read = on_device([&] { return bench::run_program(cat, in_sources); });
        result.baselines = bench::run_stage_baselines(work_dir_, load_.checked_files, launch_);
    }

    fs::path work_dir_;
    const bench::Workload& load_;
    bench::Launch launch_;
};

std::vector<double> each(const std::vector<Round>& rounds,
                         const std::function<double(const Round&)>& value) {
    std::vector<double> values;
    for (const Round& round : rounds) {
        values.push_back(value(round));
    }
    return values;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / kMiB;
}

// Prints the tables; true when the targets are met.
bool print_results(const std::vector<Round>& rounds, const char* cgroup_version,
                   std::uint64_t limit_mib) {
    std::printf(
        "cold cache: the page cache dropped before each program, which runs in a memory cgroup\n"
        "of %llu MiB (%s); %zu rounds with the run and the baselines taking turns at going\n"
        "first; values and ratio are medians over the rounds, spread is the lowest and highest\n"
        "ratio of one round\n",
        static_cast<unsigned long long>(limit_mib), cgroup_version, rounds.size());
    bench::print_ratio_header("read from disk", "MiB");
    for (std::size_t stage = 0; stage < bench::kStageCount; ++stage) {
        bench::print_ratio_row(
            bench::kStages[stage],
            each(rounds, [&](const Round& r) { return mib(r.stages.stage_disk_read[stage]); }),
            bench::kBaselineNames[stage],
            each(rounds, [&](const Round& r) { return mib(r.baselines[stage].disk_read); }), 1);
    }
    const double read_ratio = bench::print_ratio_row(
        "whole run", each(rounds, [](const Round& r) { return mib(r.run.usage.disk_read); }),
        "cat sources",
        each(rounds, [](const Round& r) { return mib(r.plain_read.usage.disk_read); }), 1);
    bool met = read_ratio <= kMaxReadRatio;
    if (rounds.front().run.device_read && rounds.front().plain_read.device_read) {
        std::printf(
            "ru_inblock x 512 of each program, which whole ones include loading it; over the same\n"
            "spans the block device read %.1f MiB for the run and %.1f MiB for cat, other\n"
            "programs' reads included\n",
            bench::median(each(rounds, [](const Round& r) { return mib(*r.run.device_read); })),
            bench::median(
                each(rounds, [](const Round& r) { return mib(*r.plain_read.device_read); })));
    } else {
        std::printf(
            "ru_inblock x 512 of each program, which whole ones include loading it; no block\n"
            "device holds the work folder to compare with\n");
    }

    bench::print_ratio_header("stage, cold", "s");
    for (std::size_t stage = 0; stage < bench::kStageCount; ++stage) {
        bench::print_ratio_row(
            bench::kStages[stage],
            each(rounds, [&](const Round& r) { return r.stages.stage_seconds[stage]; }),
            bench::kBaselineNames[stage],
            each(rounds, [&](const Round& r) { return r.baselines[stage].seconds; }));
    }
    bench::print_ratio_row("whole run",
                           each(rounds, [](const Round& r) { return r.run.usage.seconds; }), "sum",
                           each(rounds, [](const Round& r) {
                               double sum = 0;
                               for (const ChildUsage& usage : r.baselines) {
                                   sum += usage.seconds;
                               }
                               return sum;
                           }));
    double peak = 0;
    for (const Round& round : rounds) {
        peak = std::max(peak, round.run.usage.peak_mib);
    }
    std::printf("peak memory of the run (ru_maxrss): %.1f MiB\n", peak);
    met = peak < kMaxPeakMiB && met;
    std::printf(
        "targets (disk reads of the cold run under the %llu MiB memory limit <= %.1f x one read\n"
        "of the sources, peak < %.0f MiB; times are shown, not judged): %s\n",
        static_cast<unsigned long long>(limit_mib), kMaxReadRatio, kMaxPeakMiB,
        met ? "met" : "MISSED");
    return met;
}

int skipped(const std::string& why) {
    std::printf("%s: skipped: %s\n", kProgram, why.c_str());
    return 0;
}

int run(std::uint64_t size_mib, std::uint64_t limit_mib, int repeat, const fs::path& given_work_dir,
        bool keep) {
    if (::geteuid() != 0) {
        return skipped("not root, and dropping the page cache and making a cgroup need root");
    }
    try {
        bench::drop_page_cache();
    } catch (const std::exception& error) {
        return skipped(error.what());
    }
    std::string why_not;
    const std::optional<bench::MemoryCgroup> cgroup = bench::MemoryCgroup::make(
        std::string(kProgram) + "_" + std::to_string(::getpid()), limit_mib << 20, why_not);
    if (!cgroup) {
        return skipped(why_not);
    }

    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path work_dir = bench::prepare_run_folder(folder);
    const std::string size_text = std::to_string(size_mib);
    const bool reuse = bench::kept_workload_fits(work_dir, size_text);
    std::printf("%s: %s a workload of %d archives of %llu MiB in %s\n", kProgram,
                reuse ? "reusing" : "making", kArchiveCount,
                static_cast<unsigned long long>(size_mib), work_dir.c_str());
    const auto made = Clock::now();
    const bench::Workload load = make_workload(work_dir, size_mib << 20, !reuse);
    bench::kept_workload_made(work_dir, size_text);
    std::printf(
        "  source %.0f MiB in %d archives (%llu entries), %llu entries replaced, patch %.0f KiB,\n"
        "  made in %.0f s\n",
        mib(load.source_bytes), kArchiveCount, static_cast<unsigned long long>(load.entry_count),
        static_cast<unsigned long long>(load.replaced_count),
        static_cast<double>(fs::file_size(work_dir / bench::kPatchName)) / 1024,
        std::chrono::duration<double>(Clock::now() - made).count());
    if (load.source_bytes <= (limit_mib << 20)) {
        std::printf("  the sources fit in the cgroup's memory: a second read may cost no disk\n");
    }

    Bench bench(work_dir, load, *cgroup);
    std::vector<Round> rounds;
    for (int i = 0; i < repeat; ++i) {
        rounds.push_back(bench.round(i % 2 == 0));
    }
    const bool met = print_results(rounds, cgroup->version(), limit_mib);
    bench::clean_run_folder(folder, work_dir, keep);
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], bench::kChildFlag) == 0) {
        return bench::child_run(kProgram, argv[2], argv[3], kPassword);
    }
    std::uint64_t size_mib = 768;
    std::uint64_t limit_mib = 384;
    int repeat = 3;
    bool keep = false;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size", [&](const char* value) { size_mib = std::strtoull(value, nullptr, 10); }},
        {"--limit", [&](const char* value) { limit_mib = std::strtoull(value, nullptr, 10); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        {"--keep", [&](const char*) { keep = true; }, false},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: cold_read_bench [--size MiB] [--limit MiB] [--repeat N] [--keep] "
            "[work folder]")) {
        return 2;
    }
    if (size_mib < 16 || limit_mib < 64) {
        std::fprintf(stderr, "cold_read_bench: --size must be at least 16, --limit at least 64\n");
        return 2;
    }
    return bench::run_reporting_errors(
        kProgram, [&] { return run(size_mib, limit_mib, repeat, work_dir, keep); });
}
