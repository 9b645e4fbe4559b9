// How soon a run first tells the user something, on a large patch with a warm cache, against a cp
// of the patch file (the least that decoding it costs), in the same run:
//   first status     from the call of apply_patch_process to its first update_status
//   mismatch shown   with the first listed source's checksum wrong, from the call to the message
//                    box that says so (校验失败)
// Neither should wait for the patch to be decoded. The workload is made once, deterministically:
// a patch of --size MiB (1024 by default) of stored members of noise, which the plan writes to the
// output folder, and replacements for a few entries of a small "PS_FS_V1" archive that the plan
// rebuilds; a source folder of that archive and two small files, all listed with their digests.
// Each measured run happens in a child process of its own, which stops the run once it has seen
// what it waits for. One whole run, untimed, checks the workload first.
//
// usage: first_status_bench [--size MiB] [--repeat N] [--keep] [work folder]
// --keep leaves the workload in the work folder, and a later run with the same size uses it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Blob;
using bench::Clock;
using bench::Content;

constexpr const char* kProgram = "first_status_bench";
constexpr double kMaxStatusRatio = 0.02;
constexpr double kMaxMismatchRatio = 0.2;
constexpr std::uint64_t kArchiveSize = 4 << 20;
constexpr std::size_t kReplacedEntries = 2;
constexpr std::uint64_t kMemberMiB = 256;  // the patch's members of noise, the last one smaller
constexpr const char* kPassword = "首个状态 bench 口令";
constexpr const char* kMismatchConfigName = "patch_app_config_mismatch.json";
constexpr const char* kResultName = "first_status.out";
constexpr const char* kPatchCopyName = "patch_copy.dat";
constexpr const char* kMismatchTitle = "校验失败";

// Plans the workload; writes it only when write_files is set, so that a kept one can be reused.
bench::Workload make_workload(const fs::path& work_dir, std::uint64_t patch_mib, bool write_files) {
    bench::WorkloadWriter writer(work_dir, write_files, "首个状态基准");
    // the small file first: a wrong digest for it is found before anything large is read
    writer.add_source_file("readme.txt", {31, 6000, Content::text});
    writer.add_rebuilt_archive(bench::plan_archive_replacing(0, kArchiveSize, kReplacedEntries));
    writer.add_source_file("settings.ini", {32, 3000, Content::text});
    for (std::uint64_t done = 0, number = 0; done < patch_mib; ++number) {
        const std::uint64_t mib = std::min(kMemberMiB, patch_mib - done);
        writer.add_output("cg_" + std::to_string(number) + ".bik",
                          {500 + number, mib << 20, Content::noise}, "movies");
        done += mib;
    }
    bench::Workload load = writer.finish(kPassword);
    fs::remove(work_dir / bench::kPlainZipName);  // only the encoded patch is needed
    return load;
}

// The configuration once more, with the first listed source's digest wrong.
void write_mismatch_config(const fs::path& work_dir) {
    patch_app::PatchConfig config = patch_app::load_config(work_dir / patch_app::kConfigFileName);
    std::string& md5 = config.checksums.front().md5;
    md5.assign(md5.size(), md5.front() == '0' ? '1' : '0');
    std::ofstream(work_dir / kMismatchConfigName) << patch_app::config_file_text(config);
}

// ---- measuring ---------------------------------------------------------------------------

enum class Moment { first_status, mismatch_shown };

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Notes when the run first shows a status and a message box, and asks it to stop once it has
// shown what is waited for.
class MomentReporter final : public patch_app::RunReporter {
  public:
    MomentReporter(Moment awaited, std::stop_source& stop) : awaited_(awaited), stop_(stop) {}

    void start() { start_ = Clock::now(); }
    void update_status(const std::string&) override {
        if (!status_seconds) {
            status_seconds = seconds_since(start_);
            if (awaited_ == Moment::first_status) {
                stop_.request_stop();
            }
        }
    }
    void update_progress(double) override {}
    void show_error(const std::string& title, const std::string& message) override {
        if (!error_seconds) {
            error_seconds = seconds_since(start_);
            error_text = title + ": " + message;
            error_is_mismatch = title == kMismatchTitle;
        }
    }
    void show_info(const std::string&, const std::string&) override {}
    void finish_run() override {}

    std::optional<double> status_seconds;
    std::optional<double> error_seconds;
    std::string error_text;
    bool error_is_mismatch = false;

  private:
    Moment awaited_;
    std::stop_source& stop_;
    Clock::time_point start_;
};

// Seconds from the call to the moment, seen in a run of its own in a child process.
double time_moment(const fs::path& work_dir, Moment moment) {
    fs::remove_all(work_dir / bench::kTargetFolder);
    const fs::path result_path = work_dir / kResultName;
    fs::remove(result_path);
    const char* config_name =
        moment == Moment::first_status ? patch_app::kConfigFileName : kMismatchConfigName;
    ::sync();  // earlier measurements' write-back must not land on this one
    const bench::ChildUsage usage = bench::measure_in_child(kProgram, [&] {
        patch_app::PatchConfig config = patch_app::load_config(work_dir / config_name);
        patch_app::RunInputs inputs{patch_app::path_to_utf8(work_dir / bench::kPatchName),
                                    patch_app::path_to_utf8(work_dir / bench::kSourceFolder),
                                    patch_app::path_to_utf8(work_dir / bench::kTargetFolder),
                                    kPassword};
        std::stop_source stop;
        MomentReporter reporter(moment, stop);
        reporter.start();
        patch_app::apply_patch_process(std::move(inputs), std::move(config), reporter,
                                       stop.get_token());
        std::optional<double> seconds;
        if (moment == Moment::first_status) {
            // a failure shown before the first status means the run never began its work
            if (reporter.error_seconds &&
                (!reporter.status_seconds || *reporter.error_seconds <= *reporter.status_seconds)) {
                throw std::runtime_error("the run failed: " + reporter.error_text);
            }
            seconds = reporter.status_seconds;
        } else if (reporter.error_is_mismatch) {
            seconds = reporter.error_seconds;
        } else {
            throw std::runtime_error("the wrong digest was not told, the run showed: " +
                                     (reporter.error_seconds ? reporter.error_text : "no error"));
        }
        if (!seconds) {
            throw std::runtime_error("the run showed no status");
        }
        std::ofstream(result_path) << *seconds << '\n';
        return true;
    });
    if (!usage.succeeded) {
        throw std::runtime_error("a measured run failed");
    }
    double seconds = 0;
    if (!(std::ifstream(result_path) >> seconds)) {
        throw std::runtime_error("a measured run left no time");
    }
    fs::remove(result_path);
    return seconds;
}

double copy_patch(const fs::path& work_dir) {
    const fs::path copy = work_dir / kPatchCopyName;
    const double seconds =
        bench::run_program({"cp", (work_dir / bench::kPatchName).string(), copy.string()}).seconds;
    fs::remove(copy);
    return seconds;
}

struct Round {
    double first_status = 0;
    double mismatch_shown = 0;
    double copy = 0;
};

Round round(const fs::path& work_dir, bool runs_first) {
    Round result;
    if (!runs_first) {
        result.copy = copy_patch(work_dir);
    }
    result.first_status = time_moment(work_dir, Moment::first_status);
    result.mismatch_shown = time_moment(work_dir, Moment::mismatch_shown);
    if (runs_first) {
        result.copy = copy_patch(work_dir);
    }
    return result;
}

int run(std::uint64_t size_mib, int repeat, const fs::path& given_work_dir, bool keep) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path work_dir = bench::prepare_run_folder(folder);
    // named apart from the other benchmarks' sizes, which may share the work folder
    const std::string size_text = std::string(kProgram) + "_" + std::to_string(size_mib);
    const bool reuse = bench::kept_workload_fits(work_dir, size_text);
    std::printf("%s: %s a %llu MiB patch in %s\n", kProgram, reuse ? "reusing" : "making",
                static_cast<unsigned long long>(size_mib), work_dir.c_str());
    const auto made = Clock::now();
    const bench::Workload load = make_workload(work_dir, size_mib, !reuse);
    write_mismatch_config(work_dir);
    bench::kept_workload_made(work_dir, size_text);
    ::sync();  // the workload's write-back must not run during the measurements
    std::printf(
        "  source %.1f MiB in %zu listed files (one archive of %llu entries, %llu replaced),\n"
        "  patch %.0f MiB, made in %.0f s\n",
        static_cast<double>(load.source_bytes) / (1 << 20), load.checked_files.size(),
        static_cast<unsigned long long>(load.entry_count),
        static_cast<unsigned long long>(load.replaced_count),
        static_cast<double>(fs::file_size(work_dir / bench::kPatchName)) / (1 << 20),
        std::chrono::duration<double>(Clock::now() - made).count());

    // one whole run shows that the workload is sound; then a round that warms the cache
    const bench::StageRun whole = bench::run_child(work_dir, patch_app::kConfigFileName, {});
    bench::check_output_sizes(work_dir, load.expected_sizes);
    fs::remove_all(work_dir / bench::kTargetFolder);
    std::printf("  a whole run, untimed: %.2f s\n", whole.usage.seconds);
    round(work_dir, true);
    std::vector<Round> rounds;
    for (int i = 0; i < repeat; ++i) {
        rounds.push_back(round(work_dir, i % 2 == 1));
    }

    std::printf(
        "warm cache (one untimed round first), %d rounds with the runs and cp taking turns at\n"
        "going first, sync before each; the runs are timed from the call, cp as a program;\n"
        "ms and ratio are medians over the rounds, spread is the lowest and highest ratio of\n"
        "one round\n",
        repeat);
    std::vector<double> status_ms, mismatch_ms, copy_ms;
    for (const Round& each : rounds) {
        status_ms.push_back(each.first_status * 1000);
        mismatch_ms.push_back(each.mismatch_shown * 1000);
        copy_ms.push_back(each.copy * 1000);
    }
    bench::print_ratio_header("moment", "ms");
    const double status_ratio =
        bench::print_ratio_row("first status", status_ms, "cp patch", copy_ms, 1, 3);
    const double mismatch_ratio =
        bench::print_ratio_row("mismatch shown", mismatch_ms, "cp patch", copy_ms, 1, 3);
    const bool met = status_ratio <= kMaxStatusRatio && mismatch_ratio <= kMaxMismatchRatio;
    std::printf(
        "targets (first status <= %.2f x cp of the patch, mismatch message <= %.2f x): %s\n",
        kMaxStatusRatio, kMaxMismatchRatio, met ? "met" : "MISSED");

    bench::clean_run_folder(folder, work_dir, keep,
                            {kMismatchConfigName, kResultName, kPatchCopyName});
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], bench::kChildFlag) == 0) {
        return bench::child_run(kProgram, argv[2], argv[3], kPassword);
    }
    std::uint64_t size_mib = 1024;
    int repeat = 5;
    bool keep = false;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size", [&](const char* value) { size_mib = std::strtoull(value, nullptr, 10); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        {"--keep", [&](const char*) { keep = true; }, false},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: first_status_bench [--size MiB] [--repeat N] [--keep] [work folder]")) {
        return 2;
    }
    if (size_mib < 16) {
        std::fprintf(stderr, "first_status_bench: --size must be at least 16\n");
        return 2;
    }
    return bench::run_reporting_errors(kProgram,
                                       [&] { return run(size_mib, repeat, work_dir, keep); });
}
