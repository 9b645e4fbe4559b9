// Peak memory of one whole headless run over a large distribution: a source data archive of
// --size MiB (1 GiB by default) made of 1 MiB entries, and a patch that replaces every 64th entry
// and carries one large plain file. The run and a baseline (a plain copy of the source archive
// with a 1 MiB buffer) each run in a child process of their own, so each peak is its own.
//
// usage: run_memory_bench [--size MiB] [work folder]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/digests/md5.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using patch_app::File;

// Prepares a source archive, an encoded patch and a matching configuration, then measures a copy
// of the archive and a full patch run one after the other. Making the files, encoding the patch
// and computing the digest all happen in the parent before either measurement. The verdict needs
// both a finished run with outputs of the right size and a peak under the limit; the baseline only
// gives the figures something to be compared with.
constexpr const char* kProgram = "run_memory_bench";
constexpr double kMaxPeakMiB = 100.0;
constexpr std::uint64_t kEntrySize = std::uint64_t{1} << 20;
constexpr std::uint64_t kReplaceEvery = 64;
constexpr const char* kPassword = "bench password";

// The source archive and the patch both take their entry names from here, and they must agree for
// a replacement to find its entry.
std::string entry_name(std::uint64_t index) {
    return "entry_" + std::to_string(index) + ".bin";
}

void write_source_archive(const fs::path& path, std::uint64_t entry_count) {
    std::vector<bench::ArchiveEntry> entries;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        entries.push_back({entry_name(i), kEntrySize});
    }
    // The last argument runs from 1 upward, while replacements use 1000000 + i, so at the default
    // size no replacement shares its value with a source entry.
    bench::write_dat_archive(path, entries, [](File& file, std::size_t i, std::uint64_t offset) {
        bench::write_noise(file, offset, kEntrySize, i + 1);
    });
}

int run(std::uint64_t size_mib, const fs::path& given_work_dir) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path& work_dir = folder.path;
    const fs::path source_dir = work_dir / "sour";
    const fs::path target_dir = work_dir / "chinese";
    const fs::path patch_path = work_dir / "patch.dat";
    fs::create_directories(source_dir);
    // Output left by an earlier run would otherwise be there for the size checks at the end to
    // find.
    fs::remove_all(target_dir);

    const std::uint64_t entry_count = size_mib;  // 1 MiB each
    // A quarter of the source size: the default 1024 MiB gives a plain file of 256 MiB.
    const std::uint64_t large_file_size = (size_mib << 20) / 4;
    std::printf("run_memory_bench: preparing a %llu MiB source archive and its patch in %s\n",
                static_cast<unsigned long long>(size_mib), work_dir.c_str());
    write_source_archive(source_dir / "data.dat", entry_count);
    {
        bench::ZipWriter zip(work_dir / "patch.zip");
        std::uint64_t replaced = 0;
        // Starting at 0 means at least one entry is replaced, however small the archive. With 1024
        // entries the indexes are 0, 64, up to 960, which makes 16.
        for (std::uint64_t i = 0; i < entry_count; i += kReplaceEvery, ++replaced) {
            // A replacement has the size of the entry it replaces, so the rebuilt archive should
            // be as long as the source. The completeness check relies on this.
            zip.add_noise("data/" + entry_name(i), kEntrySize, 1000000 + i);
        }
        zip.add_noise("intro.bik", large_file_size, 7);
        zip.close();
        std::printf("run_memory_bench: %llu entries replaced, a %llu MiB plain file\n",
                    static_cast<unsigned long long>(replaced),
                    static_cast<unsigned long long>(large_file_size >> 20));
    }
    // The zip must be closed before it is encoded. It is deleted afterwards, since the run reads
    // only the encoded patch.
    bench::encode_patch(work_dir / "patch.zip", patch_path, kPassword);
    fs::remove(work_dir / "patch.zip");

    patch_app::PatchConfig config;
    // The digest is taken from the archive just written, so the run's checksum test has a true
    // value to match. value() throws if no digest could be computed.
    config.checksums = {{"data.dat", patch_app::calculate_md5(source_dir / "data.dat").value()}};
    // The folder given for each file decides where the checks below look: an empty one means the
    // target folder itself, and "movies" a subfolder of it.
    config.output_structure = {{"data.dat", {"", std::string(patch_app::kRebuildType)}},
                               {"intro.bik", {"movies", std::string(patch_app::kCopyType)}}};
    const patch_app::RunInputs inputs{patch_app::path_to_utf8(patch_path),
                                      patch_app::path_to_utf8(source_dir),
                                      patch_app::path_to_utf8(target_dir), kPassword};

    const bench::ChildUsage baseline = bench::measure_in_child(kProgram, [&] {
        bench::plain_copy(source_dir / "data.dat", work_dir / "copy.bin");
        return true;
    });
    fs::remove(work_dir / "copy.bin");
    const bench::ChildUsage measured = bench::measure_in_child(kProgram, [&] {
        // The reporter lives in the child process, so its outcome reaches the parent only through
        // the lambda's return value.
        bench::OutcomeReporter reporter(kProgram);
        patch_app::apply_patch_process(inputs, config, reporter);
        return reporter.succeeded;
    });
    // The order matters: file_size throws for a missing file, so sizes are read only after the run
    // has reported success.
    const bool complete =
        measured.succeeded &&
        fs::file_size(target_dir / "data.dat") == fs::file_size(source_dir / "data.dat") &&
        fs::file_size(target_dir / "movies" / "intro.bik") == large_file_size;

    std::printf("%-34s %10s %10s\n", "operation", "seconds", "peak MiB");
    std::printf("%-34s %10.3f %10.1f\n", "baseline: copy of the source", baseline.seconds,
                baseline.peak_mib);
    std::printf("%-34s %10.3f %10.1f\n", "whole run (apply_patch_process)", measured.seconds,
                measured.peak_mib);
    std::printf("ru_maxrss of the run: %.1f MiB (%.2f x the baseline)\n", measured.peak_mib,
                measured.peak_mib / baseline.peak_mib);
    // An incomplete run misses the target however little memory it used. The limit is exclusive,
    // so exactly 100.0 misses too.
    const bool met = complete && measured.peak_mib < kMaxPeakMiB;
    std::printf("target (run completes, peak < %.0f MiB): %s\n", kMaxPeakMiB,
                met ? "met" : "MISSED");

    if (folder.own) {
        fs::remove_all(work_dir);
    } else {
        // In a folder that is not the benchmark's own, only the run's output is deleted; the
        // source archive and the patch stay.
        fs::remove_all(target_dir);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size", [&](const char* value) { size_mib = std::strtoull(value, nullptr, 10); }},
        // one run is enough for a peak; accepted so one command line serves every bench
        {"--repeat", [](const char*) {}},
    };
    if (!bench::read_command_line(argc, argv, options, work_dir,
                                  "usage: run_memory_bench [--size MiB] [work folder]")) {
        return 2;
    }
    // Besides a literal 0, this catches text without leading digits, which strtoull turns into 0.
    // An archive without entries would leave nothing to replace.
    if (size_mib == 0) {
        std::fprintf(stderr, "run_memory_bench: --size must be at least 1\n");
        return 2;
    }
    return bench::run_reporting_errors(kProgram, [&] { return run(size_mib, work_dir); });
}
