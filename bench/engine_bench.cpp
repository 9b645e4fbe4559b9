// Times the engine's file transforms against a plain copy of the same bytes, in one run, and
// reports each operation's peak memory. Every operation runs in a child process of its own, so
// the peak is that operation's alone.
//
// usage: engine_bench [--size MiB] [--repeat N] [work folder]

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "sample_data/pseudo_random.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using patch_app::File;
using Measurement = bench::ChildUsage;

// Builds three inputs of noise, runs each row's operation against a plain copy of that row's
// input, and turns the figures into a verdict. The parent prepares files and keeps the tallies,
// while all timed work goes through measure, which ends the program on a failure. Copies and
// operations write to the same output path, so it is removed after each turn. The exit code is 0
// when the targets are met, 1 when one is missed and 2 when the benchmark itself could not finish
// its work.
constexpr const char* kProgram = "engine_bench";
// Upper bound on operation time divided by copy time. It is checked for every row and is
// inclusive.
constexpr double kMaxRatio = 1.3;
constexpr double kMaxSingleEntryPeakMiB = 64.0;

// Runs work in a child process; an operation that fails ends the benchmark.
Measurement measure(const std::function<void()>& work) {
    // The lambda returns true whenever work returns, so an operation can signal failure only by
    // throwing.
    const Measurement measured = bench::measure_in_child(kProgram, [&] {
        work();
        return true;
    });
    if (!measured.succeeded) {
        std::fprintf(stderr, "engine_bench: an operation failed\n");
        // Code 2 keeps a broken run apart from a missed target, which exits with 1.
        std::exit(2);
    }
    return measured;
}

// An archive laid out as a rebuild lays it out, holding noise entries of the given sizes.
void write_archive(const fs::path& path, const std::vector<std::uint64_t>& sizes) {
    std::vector<bench::ArchiveEntry> entries;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        entries.push_back({"data/entry_" + std::to_string(i) + ".bin", sizes[i]});
    }
    // The archive writer passes in the offset at which each entry's bytes belong. The last
    // argument, i + 7, differs for every entry and from the 1 used for input.bin.
    bench::write_dat_archive(path, entries, [&](File& file, std::size_t i, std::uint64_t offset) {
        bench::write_noise(file, offset, sizes[i], i + 7);
    });
}

// One benchmarked operation with its running results. The input is also what the baseline copies,
// so both sides handle the same number of bytes.
struct Row {
    std::string label;
    fs::path input;
    std::function<void(const fs::path& out)> operation;
    bool single_entry_rebuild = false;
    // The times start at 1e30 so that the first std::min takes the real value, and the peak starts
    // at 0 so that the first std::max does. Despite its name, this keeps the highest peak along
    // with the lowest times.
    Measurement best{1e30, 1e30, 0, true, 0};
    Measurement baseline{1e30, 1e30, 0, true, 0};
};

int run(std::uint64_t size, int repeat, const fs::path& given_work_dir) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path& work_dir = folder.path;
    fs::create_directories(work_dir);
    fs::create_directories(work_dir / "patch");  // empty: nothing is replaced

    const fs::path input = work_dir / "input.bin";
    const fs::path single = work_dir / "single.dat";
    const fs::path many = work_dir / "many.dat";
    const fs::path out = work_dir / "out.bin";

    std::printf("engine_bench: preparing %llu MiB inputs in %s\n",
                static_cast<unsigned long long>(size >> 20), work_dir.c_str());
    {
        // The scope ends the file's life before anything reads the input.
        File file = File::create_for_writing(input);
        bench::write_noise(file, 0, size, 1);
        file.close();
    }
    // One entry as large as the whole input, so a rebuild that held an entry in memory would show
    // it in its peak.
    write_archive(single, {size});
    std::vector<std::uint64_t> sizes;
    // The fixed seed gives the same entry sizes on every run with the same size, which keeps
    // results comparable.
    patch_app::PseudoRandom random(42);
    for (std::uint64_t total = 0; total < size;) {
        // Capping at what is left makes the entries add up to exactly size. With 1,048,576 bytes
        // and draws of 400,000, 500,000 and 300,000, the third is cut to 148,576 and the loop
        // ends.
        const std::uint64_t next = std::min(random.between(1, 512 * 1024), size - total);
        sizes.push_back(next);
        total += next;
    }
    write_archive(many, sizes);
    ::sync();  // the inputs' write-back must not run during the measurements

    const std::vector<std::uint8_t> key = {'b', 'e', 'n', 'c', 'h', 0x9c, 0x01};
    // The operations capture the paths and the key by reference, so the rows must not be used
    // after run returns.
    std::vector<Row> rows;
    rows.push_back(
        {"xor_stream", input, [&](const fs::path& to) { patch_app::xor_stream(input, to, key); }});
    rows.push_back({"rebuild_dat, 1 entry", single,
                    [&](const fs::path& to) {
                        // rebuild_dat reports failure in its result, and measure notices only
                        // exceptions, so a failed result has to be thrown.
                        const auto result = patch_app::rebuild_dat(single, to, work_dir / "patch");
                        if (!result.success) {
                            throw std::runtime_error(result.message);
                        }
                    },
                    true});
    rows.push_back({"rebuild_dat, " + std::to_string(sizes.size()) + " entries", many,
                    [&](const fs::path& to) {
                        const auto result = patch_app::rebuild_dat(many, to, work_dir / "patch");
                        if (!result.success) {
                            throw std::runtime_error(result.message);
                        }
                    }});

    // baseline and operation take turns at going first, which evens out whatever else the
    // machine is doing
    for (int round = 0; round < repeat; ++round) {
        for (Row& row : rows) {
            Measurement baseline{};
            Measurement measured{};
            for (int turn = 0; turn < 2; ++turn) {
                // In round 0 the baseline takes turn 0 and the operation turn 1. In round 1 the
                // sum is odd at turn 0, so the operation goes first.
                if ((turn + round) % 2 == 0) {
                    baseline = measure([&] { bench::plain_copy(row.input, out); });
                } else {
                    measured = measure([&] { row.operation(out); });
                    // Equal sizes are expected of every row: the patch folder is empty, so a
                    // rebuild replaces nothing. This looks only at the length, not the contents.
                    if (fs::file_size(out) != fs::file_size(row.input)) {
                        std::fprintf(stderr, "engine_bench: %s wrote %llu bytes, expected %llu\n",
                                     row.label.c_str(),
                                     static_cast<unsigned long long>(fs::file_size(out)),
                                     static_cast<unsigned long long>(fs::file_size(row.input)));
                        return 2;
                    }
                }
                // Each turn starts without an output file, so the size check cannot pass on a file
                // left by the turn before.
                fs::remove(out);
            }
            // Each minimum is taken separately, so the wall time and the CPU time kept for a row
            // may come from different rounds.
            row.baseline.seconds = std::min(row.baseline.seconds, baseline.seconds);
            row.baseline.cpu_seconds = std::min(row.baseline.cpu_seconds, baseline.cpu_seconds);
            // Peaks take the maximum, so one round with a high peak is enough to miss the memory
            // target.
            row.baseline.peak_mib = std::max(row.baseline.peak_mib, baseline.peak_mib);
            row.best.seconds = std::min(row.best.seconds, measured.seconds);
            row.best.cpu_seconds = std::min(row.best.cpu_seconds, measured.cpu_seconds);
            row.best.peak_mib = std::max(row.best.peak_mib, measured.peak_mib);
        }
    }

    std::printf(
        "baseline: read/write copy loop with a 1 MiB buffer over the same file; best of %d runs;\n"
        "targets apply to the wall-time ratio\n",
        repeat);
    std::printf("%-28s %9s %10s %6s %8s %10s %7s %9s %11s\n", "operation", "seconds", "baseline",
                "ratio", "cpu s", "baseline", "ratio", "peak MiB", "baseline MiB");
    bool met = true;
    for (const Row& row : rows) {
        // For example, 1.2 s against a copy of 1.0 s gives 1.20 and passes, while 1.4 s gives 1.40
        // and misses.
        const double ratio = row.best.seconds / row.baseline.seconds;
        const double cpu_ratio = row.best.cpu_seconds / row.baseline.cpu_seconds;
        std::printf("%-28s %9.3f %10.3f %6.2f %8.3f %10.3f %7.2f %9.1f %11.1f\n", row.label.c_str(),
                    row.best.seconds, row.baseline.seconds, ratio, row.best.cpu_seconds,
                    row.baseline.cpu_seconds, cpu_ratio, row.best.peak_mib, row.baseline.peak_mib);
        // Once false, met stays false, so one slow row fails the whole benchmark. The CPU ratio is
        // printed but not judged.
        met = met && ratio <= kMaxRatio;
        if (row.single_entry_rebuild) {
            met = met && row.best.peak_mib < kMaxSingleEntryPeakMiB;
        }
    }
    std::printf("targets (ratio <= %.2f; peak < %.0f MiB for the single-entry rebuild): %s\n",
                kMaxRatio, kMaxSingleEntryPeakMiB, met ? "met" : "MISSED");

    // The inputs are removed one by one because the work folder may hold other files. It is
    // deleted whole only when folder.own is set.
    fs::remove(input);
    fs::remove(single);
    fs::remove(many);
    if (folder.own) {
        fs::remove_all(work_dir);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    int repeat = 5;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size", [&](const char* value) { size_mib = std::strtoull(value, nullptr, 10); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
    };
    if (!bench::read_command_line(argc, argv, options, work_dir,
                                  "usage: engine_bench [--size MiB] [--repeat N] [work folder]")) {
        return 2;
    }
    // strtoull yields 0 for text without leading digits, so this rejects a value such as "abc" as
    // well as a plain 0.
    if (size_mib == 0) {
        std::fprintf(stderr, "engine_bench: --size must be at least 1\n");
        return 2;
    }
    // The option counts MiB and run takes bytes: 1024 << 20 is 1,073,741,824.
    return bench::run_reporting_errors(kProgram,
                                       [&] { return run(size_mib << 20, repeat, work_dir); });
}
