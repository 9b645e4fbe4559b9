// Loading a configuration against one ten times smaller, in the same run: a configuration of
// 200,000 "checksums" keys against one of 20,000. A load that grows with the number of keys takes
// about ten times as long; one that grows with its square, about a hundred times.
//
// usage: config_load_bench [--keys N] [--repeat N] [work folder]   (--size is ignored)
// --keys is the baseline's number of keys (20,000); the larger configuration has ten times as many.

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/file_io.hpp"
#include "run/config/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Clock;

constexpr const char* kProgram = "config_load_bench";
constexpr int kScale = 10;
// Linear is 10 in work done; the larger load's tables outgrow the processor's caches, which costs
// it up to three times as much per key again. A load that grows with the square gives 100 and more.
constexpr double kMaxRatio = 40.0;

// A configuration that lists keys source files.
void write_config(const fs::path& path, int keys) {
    patch_app::PatchConfig config;
    config.patch_title = "基准 配置";
    for (int i = 0; i < keys; ++i) {
        const std::string name = "file_" + std::to_string(i) + ".bin";
        const std::string md5 = std::string(26, 'a') + std::to_string(1000000 + i);
        config.checksums.push_back({name, md5, true});
    }
    patch_app::File file = patch_app::File::create_for_writing(path);
    const std::string text = patch_app::config_file_text(config);
    file.write(std::as_bytes(std::span(text)));
    file.close();
}

// The processor time of this process, which others' load on the machine disturbs less than the
// time on the clock; the load runs on this one thread.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Load {
    double seconds;
    double cpu_seconds;
};

Load load(const fs::path& path, std::size_t expected_keys) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const patch_app::PatchConfig config = patch_app::load_config(path);
    const Load measured{std::chrono::duration<double>(Clock::now() - start).count(),
                        cpu_seconds() - cpu_start};
    if (config.load_error || config.checksums.size() != expected_keys) {
        throw std::runtime_error("the configuration " + path.string() + " did not load whole");
    }
    return measured;
}

int run(int keys, int repeat, const fs::path& given_work_dir) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    fs::create_directories(folder.path);
    const fs::path small = folder.path / "config_small.json";
    const fs::path large = folder.path / "config_large.json";
    write_config(small, keys);
    write_config(large, keys * kScale);
    std::printf("config_load_bench: %d and %d \"checksums\" keys, %.1f and %.1f MiB\n", keys,
                keys * kScale, static_cast<double>(fs::file_size(small)) / (1 << 20),
                static_cast<double>(fs::file_size(large)) / (1 << 20));

    // untimed: both files in the page cache
    load(small, static_cast<std::size_t>(keys));
    std::vector<Load> small_loads, large_loads;
    for (int i = 0; i < repeat; ++i) {
        // taking turns at going first
        if (i % 2 == 1) {
            large_loads.push_back(load(large, static_cast<std::size_t>(keys) * kScale));
        }
        small_loads.push_back(load(small, static_cast<std::size_t>(keys)));
        if (i % 2 == 0) {
            large_loads.push_back(load(large, static_cast<std::size_t>(keys) * kScale));
        }
    }
    std::printf(
        "%d rounds; seconds and ratio are medians over the rounds, spread is the lowest\n"
        "and highest ratio of one round\n",
        repeat);
    const std::string label = std::to_string(keys * kScale) + " keys";
    const std::string baseline = std::to_string(keys) + " keys";
    double ratio = 0;
    for (const bool cpu : {false, true}) {
        std::vector<double> large_seconds, small_seconds;
        for (int i = 0; i < repeat; ++i) {
            large_seconds.push_back(cpu ? large_loads[i].cpu_seconds : large_loads[i].seconds);
            small_seconds.push_back(cpu ? small_loads[i].cpu_seconds : small_loads[i].seconds);
        }
        std::printf("%s\n", cpu ? "processor time" : "time on the clock");
        bench::print_ratio_header("load", "s");
        ratio =
            bench::print_ratio_row(label.c_str(), large_seconds, baseline.c_str(), small_seconds);
    }
    const bool met = ratio <= kMaxRatio;
    std::printf(
        "target (processor time ratio <= %.0f for %d times the keys; %d would be linear, %d "
        "quadratic): %s\n",
        kMaxRatio, kScale, kScale, kScale * kScale, met ? "met" : "MISSED");

    fs::remove(small);
    fs::remove(large);
    if (folder.own) {
        fs::remove_all(folder.path);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int keys = 20000;
    int repeat = 3;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--keys", [&](const char* value) { keys = std::max(1, std::atoi(value)); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        // what scripts/bench hands every benchmark; the workload here is counted in keys
        {"--size", [](const char*) {}},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: config_load_bench [--keys N] [--repeat N] [work folder]")) {
        return 2;
    }
    return bench::run_reporting_errors(kProgram, [&] { return run(keys, repeat, work_dir); });
}
