// Whether a patch that serves three editions costs its users more than one that serves one: the
// same workload run with a configuration that lists one digest for every source and every output,
// and with one that lists three, the matching one last, as a copy of the third edition meets them.
// The verification stage, where the sources' digests are compared, and the whole run are judged
// against the run with one digest, in the same rounds.
// The workload is made once, deterministically: a source folder of three "PS_FS_V1" archives with
// thousands of entries and some plain files, all listed, and a patch that replaces about a tenth of
// the entries and adds files. Each run happens in a child process of its own (this program started
// again). The outputs' digests come from one untimed run first.
//
// usage: edition_digests_bench [--size MiB] [--repeat N] [--keep] [work folder]
// --keep leaves the workload in the work folder, and a later run with the same size uses it.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "run/config/config.hpp"
#include "run/digests/md5.hpp"
#include "run_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Clock;
using bench::Content;

constexpr const char* kProgram = "edition_digests_bench";
constexpr double kMaxRatio = 1.05;
constexpr int kArchiveCount = 3;
constexpr double kArchiveShare = 0.75;  // of the source folder; plain files take the rest
constexpr int kPlainFiles = 12;
constexpr const char* kPassword = "版本 bench 口令";
constexpr const char* kOneDigestConfigName = "patch_app_config_one_digest.json";
constexpr const char* kThreeDigestsConfigName = "patch_app_config_three_digests.json";

// Plans the workload; writes it only when write_files is set, so that a kept one can be reused.
bench::Workload make_workload(const fs::path& work_dir, std::uint64_t size_mib, bool write_files) {
    const std::uint64_t total = size_mib << 20;
    const auto archive_size =
        static_cast<std::uint64_t>(static_cast<double>(total) * kArchiveShare) / kArchiveCount;
    const std::uint64_t plain_size = (total - archive_size * kArchiveCount) / kPlainFiles;
    bench::WorkloadWriter writer(work_dir, write_files, "版本校验值基准");
    for (int number = 0; number < kArchiveCount; ++number) {
        writer.add_rebuilt_archive(bench::plan_archive(number, archive_size));
    }
    for (int i = 0; i < kPlainFiles; ++i) {
        writer.add_source_file("movies/scene_" + std::to_string(i) + ".bik",
                               {300 + static_cast<std::uint64_t>(i), plain_size, Content::noise});
    }
    for (int i = 0; i < 8; ++i) {
        writer.add_output("strings_" + std::to_string(i) + ".txt",
                          {400 + static_cast<std::uint64_t>(i),
                           20000 + 3000 * static_cast<std::uint64_t>(i), Content::text},
                          "text");
    }
    return writer.finish(kPassword);
}

// A digest of the same length that is not this one.
std::string other_digest(const std::string& md5, char fill) {
    return std::string(md5.size(), md5.front() == fill ? static_cast<char>(fill + 1) : fill);
}

// The configuration twice, with every output's digest added: once with one digest for each file,
// once with three of which the last matches.
void write_configs(const fs::path& work_dir, const bench::Workload& load) {
    bench::run_child(work_dir, patch_app::kConfigFileName, {});
    bench::check_output_sizes(work_dir, load.expected_sizes);
    patch_app::PatchConfig config = patch_app::load_config(work_dir / patch_app::kConfigFileName);
    config.output_checksums.clear();
    for (const auto& [name, size] : load.expected_sizes) {
        config.output_checksums.push_back(
            {name, patch_app::calculate_md5(work_dir / bench::kTargetFolder / name).value()});
    }
    std::ofstream(work_dir / kOneDigestConfigName) << patch_app::config_file_text(config);

    config.editions = {"甲", "乙", "丙"};
    for (auto* digests : {&config.checksums, &config.output_checksums}) {
        for (patch_app::ExpectedDigest& digest : *digests) {
            const std::string matching = digest.md5;
            digest.md5 = other_digest(matching, '0');
            digest.alternatives = {other_digest(matching, '1'), matching};
        }
    }
    std::ofstream(work_dir / kThreeDigestsConfigName) << patch_app::config_file_text(config);
}

// What the runs with one configuration took in a round.
struct Times {
    double verification = 0;
    double whole = 0;
    double whole_cpu = 0;  // user and system time, which the machine's other load disturbs less
};

struct Round {
    Times one;
    Times three;
};

// Each configuration runs twice, in the order A B B A, so that a load that comes or goes during
// the round falls on both alike; which one is A takes turns from round to round.
Round round(const fs::path& work_dir, const bench::Workload& load, bool one_first) {
    Round result;
    const auto run = [&](const char* config_name, Times& times) {
        const bench::StageRun stages = bench::run_child(work_dir, config_name, {});
        bench::check_output_sizes(work_dir, load.expected_sizes);
        times.verification += stages.stage_seconds[0];
        times.whole += stages.usage.seconds;
        times.whole_cpu += stages.usage.cpu_seconds;
    };
    for (const bool first : {true, false, false, true}) {
        if (first == one_first) {
            run(kOneDigestConfigName, result.one);
        } else {
            run(kThreeDigestsConfigName, result.three);
        }
    }
    return result;
}

int run(std::uint64_t size_mib, int repeat, const fs::path& given_work_dir, bool keep) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path work_dir = bench::prepare_run_folder(folder);
    // named apart from the other benchmarks' sizes, which may share the work folder
    const std::string size_text = std::string(kProgram) + "_" + std::to_string(size_mib);
    const bool reuse = bench::kept_workload_fits(work_dir, size_text);
    std::printf("%s: %s a %llu MiB workload in %s\n", kProgram, reuse ? "reusing" : "making",
                static_cast<unsigned long long>(size_mib), work_dir.c_str());
    const auto made = Clock::now();
    const bench::Workload load = make_workload(work_dir, size_mib, !reuse);
    bench::kept_workload_made(work_dir, size_text);
    write_configs(work_dir, load);
    ::sync();  // the workload's write-back must not run during the measurements
    std::printf(
        "  source %.0f MiB in %zu listed files (%d archives, %llu entries), %llu entries\n"
        "  replaced, %zu outputs listed, made in %.0f s\n",
        static_cast<double>(load.source_bytes) / (1 << 20), load.checked_files.size(),
        kArchiveCount, static_cast<unsigned long long>(load.entry_count),
        static_cast<unsigned long long>(load.replaced_count), load.expected_sizes.size(),
        std::chrono::duration<double>(Clock::now() - made).count());

    round(work_dir, load, true);  // untimed: both meet a warm cache alike
    std::vector<Round> rounds;
    for (int i = 0; i < repeat; ++i) {
        rounds.push_back(round(work_dir, load, i % 2 == 1));
    }
    const auto column = [&](Times Round::*times, double Times::*value) {
        std::vector<double> values;
        for (const Round& each : rounds) {
            values.push_back(each.*times.*value);
        }
        return values;
    };
    std::printf(
        "warm cache (one untimed round first), %d rounds of two runs of each configuration in\n"
        "the order A B B A, A taking turns, sync before each run; seconds are a round's two runs\n"
        "together, seconds and ratio medians over the rounds, spread the lowest and highest\n"
        "ratio of one round\n",
        repeat);
    std::printf("tool: 3 digests listed for every file, the last one matching; base: 1 digest\n");
    bench::print_ratio_header("stage", "s");
    const double verification_ratio =
        bench::print_ratio_row("verification", column(&Round::three, &Times::verification),
                               "1 digest", column(&Round::one, &Times::verification));
    const double whole_ratio =
        bench::print_ratio_row("whole run", column(&Round::three, &Times::whole), "1 digest",
                               column(&Round::one, &Times::whole));
    const double cpu_ratio =
        bench::print_ratio_row("whole run, CPU", column(&Round::three, &Times::whole_cpu),
                               "1 digest", column(&Round::one, &Times::whole_cpu));
    const bool met =
        verification_ratio <= kMaxRatio && whole_ratio <= kMaxRatio && cpu_ratio <= kMaxRatio;
    std::printf("targets (each with 3 digests <= %.2f x with 1): %s\n", kMaxRatio,
                met ? "met" : "MISSED");

    bench::clean_run_folder(folder, work_dir, keep,
                            {kOneDigestConfigName, kThreeDigestsConfigName});
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], bench::kChildFlag) == 0) {
        return bench::child_run(kProgram, argv[2], argv[3], kPassword);
    }
    std::uint64_t size_mib = 256;
    int repeat = 9;
    bool keep = false;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size", [&](const char* value) { size_mib = std::strtoull(value, nullptr, 10); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        {"--keep", [&](const char*) { keep = true; }, false},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: edition_digests_bench [--size MiB] [--repeat N] [--keep] [work folder]")) {
        return 2;
    }
    if (size_mib < 16) {
        std::fprintf(stderr, "%s: --size must be at least 16\n", kProgram);
        return 2;
    }
    return bench::run_reporting_errors(kProgram,
                                       [&] { return run(size_mib, repeat, work_dir, keep); });
}
