// Times the engine's file transforms against a plain copy of the same bytes, in one run, and
// reports each operation's peak memory. Every operation runs in a child process of its own, so
// the peak is that operation's alone.
//
// usage: engine_bench [--size MiB] [--repeat N] [work folder]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"

namespace {

namespace fs = std::filesystem;
using patch_app::File;

constexpr double kMaxRatio = 1.3;
constexpr double kMaxSingleEntryPeakMiB = 64.0;
constexpr std::size_t kBaselineBufferSize = std::size_t{1} << 20;

struct Measurement {
    double seconds;      // wall time
    double cpu_seconds;  // user and system time, which others' load disturbs less
    double peak_mib;
};

// Runs work in a child process; returns its wall time and its peak resident memory.
Measurement measure(const std::function<void()>& work) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0) {
        try {
            work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "engine_bench: %s\n", error.what());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "engine_bench: an operation failed\n");
        std::exit(2);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto cpu = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return {elapsed.count(), cpu(usage.ru_utime) + cpu(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss: KiB
}

// The baseline: what any program pays to read and write the same bytes once.
void plain_copy(const fs::path& from, const fs::path& to) {
    File in = File::open_for_reading(from);
    File out = File::create_for_writing(to);
    std::vector<std::byte> buffer(kBaselineBufferSize);
    for (;;) {
        const std::size_t got = in.read(buffer);
        if (got == 0) {
            break;
        }
        out.write(std::span(buffer).first(got));
    }
    out.close();
}

// Fills length bytes at offset with data that does not compress or repeat.
void write_noise(File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
    std::vector<std::uint64_t> words(kBaselineBufferSize / sizeof(std::uint64_t));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    while (length > 0) {
        for (std::uint64_t& word : words) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto step = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, words.size() * sizeof(std::uint64_t)));
        file.write_at(offset, std::as_bytes(std::span(words)).first(step));
        offset += step;
        length -= step;
    }
}

void put_le(std::byte* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
    }
}

// An archive laid out as a rebuild lays it out, holding entries of the given sizes.
void write_archive(const fs::path& path, const std::vector<std::uint64_t>& sizes) {
    File file = File::create_for_writing(path);
    const std::uint64_t table_end = 16 + 64 * sizes.size();
    std::vector<std::byte> head(table_end);
    std::memcpy(head.data(), "PS_FS_V1", 8);
    put_le(head.data() + 8, sizes.size(), 4);
    std::uint64_t offset = (table_end + 511) / 512 * 512;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::byte* record = head.data() + 16 + 64 * i;
        const std::string name = "data/entry_" + std::to_string(i) + ".bin";
        std::memcpy(record, name.data(), name.size());
        put_le(record + 48, sizes[i], 8);
        put_le(record + 56, offset, 8);
        write_noise(file, offset, sizes[i], i + 7);
        offset = (offset + sizes[i] + 511) / 512 * 512;
    }
    file.write_at(0, head);
    file.close();
}

struct Row {
    std::string label;
    fs::path input;
    std::function<void(const fs::path& out)> operation;
    bool single_entry_rebuild = false;
    Measurement best{1e30, 1e30, 0};
    Measurement baseline{1e30, 1e30, 0};
};

int run(std::uint64_t size, int repeat, fs::path work_dir) {
    const bool own_dir = work_dir.empty();
    if (own_dir) {
        work_dir = fs::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()));
    }
    fs::create_directories(work_dir);
    fs::create_directories(work_dir / "patch");  // empty: nothing is replaced

    const fs::path input = work_dir / "input.bin";
    const fs::path single = work_dir / "single.dat";
    const fs::path many = work_dir / "many.dat";
    const fs::path out = work_dir / "out.bin";

    std::printf("engine_bench: preparing %llu MiB inputs in %s\n",
                static_cast<unsigned long long>(size >> 20), work_dir.c_str());
    {
        File file = File::create_for_writing(input);
        write_noise(file, 0, size, 1);
        file.close();
    }
    write_archive(single, {size});
    std::vector<std::uint64_t> sizes;
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::uint64_t> entry_size(1, 512 * 1024);
    for (std::uint64_t total = 0; total < size;) {
        const std::uint64_t next = std::min(entry_size(random), size - total);
        sizes.push_back(next);
        total += next;
    }
    write_archive(many, sizes);
    ::sync();  // the inputs' write-back must not run during the measurements

    const std::vector<std::uint8_t> key = {'b', 'e', 'n', 'c', 'h', 0x9c, 0x01};
    std::vector<Row> rows;
    rows.push_back(
        {"xor_stream", input, [&](const fs::path& to) { patch_app::xor_stream(input, to, key); }});
    rows.push_back({"rebuild_dat, 1 entry", single,
                    [&](const fs::path& to) {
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
                if ((turn + round) % 2 == 0) {
                    baseline = measure([&] { plain_copy(row.input, out); });
                } else {
                    measured = measure([&] { row.operation(out); });
                    if (fs::file_size(out) != fs::file_size(row.input)) {
                        std::fprintf(stderr, "engine_bench: %s wrote %llu bytes, expected %llu\n",
                                     row.label.c_str(),
                                     static_cast<unsigned long long>(fs::file_size(out)),
                                     static_cast<unsigned long long>(fs::file_size(row.input)));
                        return 2;
                    }
                }
                fs::remove(out);
            }
            row.baseline.seconds = std::min(row.baseline.seconds, baseline.seconds);
            row.baseline.cpu_seconds = std::min(row.baseline.cpu_seconds, baseline.cpu_seconds);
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
        const double ratio = row.best.seconds / row.baseline.seconds;
        const double cpu_ratio = row.best.cpu_seconds / row.baseline.cpu_seconds;
        std::printf("%-28s %9.3f %10.3f %6.2f %8.3f %10.3f %7.2f %9.1f %11.1f\n", row.label.c_str(),
                    row.best.seconds, row.baseline.seconds, ratio, row.best.cpu_seconds,
                    row.baseline.cpu_seconds, cpu_ratio, row.best.peak_mib, row.baseline.peak_mib);
        met = met && ratio <= kMaxRatio;
        if (row.single_entry_rebuild) {
            met = met && row.best.peak_mib < kMaxSingleEntryPeakMiB;
        }
    }
    std::printf("targets (ratio <= %.2f; peak < %.0f MiB for the single-entry rebuild): %s\n",
                kMaxRatio, kMaxSingleEntryPeakMiB, met ? "met" : "MISSED");

    fs::remove(input);
    fs::remove(single);
    fs::remove(many);
    if (own_dir) {
        fs::remove_all(work_dir);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    int repeat = 5;
    fs::path work_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            size_mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            work_dir = arg;
        } else {
            std::fprintf(stderr, "usage: engine_bench [--size MiB] [--repeat N] [work folder]\n");
            return 2;
        }
    }
    if (size_mib == 0) {
        std::fprintf(stderr, "engine_bench: --size must be at least 1\n");
        return 2;
    }
    try {
        return run(size_mib << 20, repeat, work_dir);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "engine_bench: %s\n", error.what());
        return 2;
    }
}
