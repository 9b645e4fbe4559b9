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
//
// usage: whole_run_bench [--size-gib G | --size MiB] [--repeat N] [--keep] [work folder]
// --keep leaves the workload in the work folder, and a later run with the same size uses it.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config.hpp"
#include "run/md5.hpp"
#include "run/output_plan.hpp"
#include "sample_data/pseudo_random.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Clock;
using patch_app::File;

constexpr const char* kProgram = "whole_run_bench";
constexpr double kMaxRatio = 1.1;
constexpr double kMaxCheckedRatio = 0.9;  // the whole run with its outputs checked
constexpr double kMaxPeakMiB = 100.0;
constexpr int kArchiveCount = 4;
constexpr double kArchiveShare = 0.8;  // of the source folder; plain files take the rest
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr const char* kPassword = "基准 bench 口令";
constexpr const char* kChildFlag = "--child-run";
constexpr const char* kCheckedConfigName = "patch_app_config_checked.json";

using Random = patch_app::PseudoRandom;

// A plan entry in the short form ("name": "folder"), which takes its type from the name.
patch_app::PlanEntry short_form_entry(const std::string& filename, const std::string& sub_dir) {
    return {filename, {sub_dir, std::string(patch_app::short_form_process_type(filename))}};
}

enum class Content { text, noise };

// What one file or entry holds: a seed and a kind make its bytes, so they are never stored.
struct Blob {
    std::uint64_t seed;
    std::uint64_t size;
    Content content;
};

// Hands a blob's bytes to sink in pieces of at most kPieceSize.
template <typename Sink>
void produce(const Blob& blob, Sink&& sink) {
    static const std::array<std::string_view, 16> kWords = {
        "local ", "function ", "return ", "end\n", "player", "= ",    "texture_", "if ",
        "then\n", "dialog",    "_text ",  "0.5, ", "npc",    "quest", "\"",       "\n"};
    Random random(blob.seed);
    std::vector<std::byte> piece(std::min<std::uint64_t>(blob.size, kPieceSize) + 16);
    for (std::uint64_t left = blob.size; left > 0;) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize));
        if (blob.content == Content::noise) {
            random.fill(std::span(piece).first(step));
        } else {
            for (std::size_t i = 0; i < step;) {
                const std::uint64_t draw = random.next();
                const std::string_view word = kWords[draw % kWords.size()];
                std::memcpy(piece.data() + i, word.data(), std::min(word.size(), piece.size() - i));
                i += word.size();
                if (draw % 7 == 0 && i + 4 < step) {  // numbers keep it from compressing too well
                    const auto number = static_cast<unsigned>((draw >> 8) % 10000);
                    i += static_cast<std::size_t>(std::snprintf(
                        reinterpret_cast<char*>(piece.data() + i), 5, "%04u", number));
                }
            }
        }
        sink(std::span<const std::byte>(piece).first(step));
        left -= step;
    }
}

void write_blob(const fs::path& path, const Blob& blob) {
    fs::create_directories(path.parent_path());
    File file = File::create_for_writing(path);
    produce(blob, [&](std::span<const std::byte> bytes) { file.write(bytes); });
    file.close();
}

struct Entry {
    std::string name;
    Blob source;
    bool replaced;
    Blob replacement;
};

struct ArchivePlan {
    std::string filename;
    std::vector<Entry> entries;
};

// Mostly small scripts and texts, some medium mixed data, a few large textures and sounds.
Blob entry_blob(Random& random, std::uint64_t seed, std::string& kind) {
    const std::uint64_t draw = random.next() % 100;
    if (draw < 55) {
        kind = "script";
        return {seed, random.between(200, 16 << 10), Content::text};
    }
    if (draw < 85) {
        kind = random.next() % 2 == 0 ? "ui" : "model";
        return {seed, random.between(16 << 10, 256 << 10),
                kind == "ui" ? Content::text : Content::noise};
    }
    if (draw < 98) {
        kind = "texture";
        return {seed, random.between(256 << 10, 2 << 20), Content::noise};
    }
    kind = "sound";
    return {seed, random.between(2 << 20, 16 << 20), Content::noise};
}

ArchivePlan plan_archive(int number, std::uint64_t target_size) {
    ArchivePlan plan{"data" + std::to_string(number) + ".dat", {}};
    Random random(1000 + static_cast<std::uint64_t>(number));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; total < target_size; ++i) {
        std::string kind;
        Entry entry;
        entry.source = entry_blob(random, random.next(), kind);
        char name[48];
        std::snprintf(name, sizeof name, "%s_%05llu.bin", kind.c_str(),
                      static_cast<unsigned long long>(i));
        entry.name = name;
        entry.replaced = random.next() % 10 == 0;
        if (entry.replaced) {
            std::string same_kind;
            entry.replacement = entry_blob(random, random.next(), same_kind);
            entry.replacement.content = entry.source.content;
        }
        total += entry.source.size;
        entry.source.size = std::min(entry.source.size, target_size - total + entry.source.size);
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

// Laid out as a rebuild lays archives out: entries aligned to 512, zero gaps.
void write_source_archive(const fs::path& path, const ArchivePlan& plan) {
    std::vector<bench::ArchiveEntry> entries;
    for (const Entry& entry : plan.entries) {
        entries.push_back({entry.name, entry.source.size});
    }
    bench::write_dat_archive(path, entries, [&](File& file, std::size_t i, std::uint64_t offset) {
        produce(plan.entries[i].source, [&](std::span<const std::byte> bytes) {
            file.write_at(offset, bytes);
            offset += bytes.size();
        });
    });
}

std::uint64_t rebuilt_size(const ArchivePlan& plan) {
    const auto count = static_cast<std::int64_t>(plan.entries.size());
    patch_app::DatLayout layout(
        count, static_cast<std::int64_t>(bench::first_entry_offset(plan.entries.size())));
    for (const Entry& entry : plan.entries) {
        layout.place(
            static_cast<std::int64_t>(entry.replaced ? entry.replacement.size : entry.source.size));
    }
    return static_cast<std::uint64_t>(layout.end());
}

// Adds a member the way an author's packer would: Deflate for what compresses or is small,
// stored for large noise that Deflate cannot shrink.
void add_member(bench::ZipWriter& zip, const std::string& name, const Blob& blob) {
    const bool deflate = blob.content == Content::text || blob.size < (std::uint64_t{1} << 20);
    zip.begin_member(name, blob.size,
                     deflate ? bench::Compression::deflate : bench::Compression::store);
    produce(blob, [&](std::span<const std::byte> bytes) { zip.write(bytes); });
}

struct Workload {
    fs::path source_dir, patch_path, plain_zip_path, config_path;
    std::vector<std::string> checked_files;               // relative to source_dir
    std::map<std::string, std::uint64_t> expected_sizes;  // output files, relative to target
    std::uint64_t source_bytes = 0;
    std::uint64_t entry_count = 0;
    std::uint64_t replaced_count = 0;
};

// Plans the workload; writes it only when write_files is set, so that a kept one can be reused.
Workload make_workload(const fs::path& work_dir, double size_gib, bool write_files) {
    Workload load;
    load.source_dir = work_dir / "sour";
    load.patch_path = work_dir / "patch.dat";
    load.plain_zip_path = work_dir / "patch.zip";
    load.config_path = work_dir / patch_app::kConfigFileName;
    if (write_files) {
        fs::remove_all(load.source_dir);
        fs::create_directories(load.source_dir);
    }
    const auto total = static_cast<std::uint64_t>(size_gib * 1024 * 1024 * 1024);
    const std::uint64_t archive_size =
        static_cast<std::uint64_t>(total * kArchiveShare) / kArchiveCount;
    const std::uint64_t plain_size = total - archive_size * kArchiveCount;

    patch_app::PatchConfig config;
    config.patch_title = "整体运行基准";
    std::vector<patch_app::PlanEntry>& outputs = config.output_structure;
    std::optional<bench::ZipWriter> zip;
    if (write_files) {
        zip.emplace(load.plain_zip_path);
    }

    for (int number = 0; number < kArchiveCount; ++number) {
        const ArchivePlan plan = plan_archive(number, archive_size);
        if (write_files) {
            write_source_archive(load.source_dir / plan.filename, plan);
        }
        load.checked_files.push_back(plan.filename);
        const std::string folder = patch_app::rebuild_folder_name(plan.filename);
        for (const Entry& entry : plan.entries) {
            if (entry.replaced) {
                if (zip) {
                    add_member(*zip, folder + "/" + entry.name, entry.replacement);
                }
                ++load.replaced_count;
            }
        }
        load.entry_count += plan.entries.size();
        outputs.push_back(short_form_entry(plan.filename, ""));
        load.expected_sizes[plan.filename] = rebuilt_size(plan);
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
        if (write_files) {
            write_blob(load.source_dir / name, blob);
        }
        load.checked_files.push_back(name);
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
        if (zip) {
            add_member(*zip, name, blob);
        }
        const std::string sub_dir = name.ends_with(".bik")   ? "movies"
                                    : name.ends_with(".ttf") ? "fonts"
                                                             : "text";
        outputs.push_back(short_form_entry(name, sub_dir));
        load.expected_sizes[sub_dir + "/" + name] = blob.size;
    }
    for (const std::string& name : load.checked_files) {
        load.source_bytes += fs::file_size(load.source_dir / name);
    }
    if (!write_files) {
        return load;
    }
    zip->close();
    for (const std::string& name : load.checked_files) {
        config.checksums.push_back(
            {name,
             patch_app::calculate_md5(load.source_dir / patch_app::path_from_utf8(name)).value()});
    }
    std::ofstream(load.config_path) << patch_app::config_file_text(config);

    bench::encode_patch(load.plain_zip_path, load.patch_path, kPassword);
    return load;
}

// ---- the run, in the child process -------------------------------------------------------

// Notes when each stage begins, by the status that announces it.
class TimingReporter : public bench::OutcomeReporter {
  public:
    TimingReporter() : OutcomeReporter(kProgram) {}
    void update_status(const std::string& text) override {
        const auto now = Clock::now();
        if (text == "正在校验源文件...") {
            mark("verification", now);
        } else if (text == "正在解密补丁文件...") {
            mark("decoding", now);
        } else if (text == "正在提取补丁文件...") {
            mark("extraction", now);
        } else if (text.starts_with("正在处理: ") && marks_.back().first != "output") {
            mark("output", now);
        }
    }
    void show_info(const std::string& title, const std::string& message) override {
        mark("end", Clock::now());
        OutcomeReporter::show_info(title, message);
    }

    void print() const {
        for (std::size_t i = 0; i + 1 < marks_.size(); ++i) {
            const std::chrono::duration<double> took = marks_[i + 1].second - marks_[i].second;
            std::printf("%s %.6f\n", marks_[i].first.c_str(), took.count());
        }
    }

  private:
    void mark(const char* stage, Clock::time_point when) { marks_.emplace_back(stage, when); }
    std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

int child_run(const fs::path& work_dir, const char* config_name) {
    patch_app::PatchConfig config = patch_app::load_config(work_dir / config_name);
    const patch_app::RunInputs inputs{patch_app::path_to_utf8(work_dir / "patch.dat"),
                                      patch_app::path_to_utf8(work_dir / "sour"),
                                      patch_app::path_to_utf8(work_dir / "chinese"), kPassword};
    TimingReporter reporter;
    patch_app::apply_patch_process(inputs, std::move(config), reporter);
    reporter.print();
    return reporter.succeeded ? 0 : 1;
}

// ---- measuring ---------------------------------------------------------------------------

struct Measurement {
    double seconds = 0;
    double peak_mib = 0;
    std::string output;
};

// Starts a program with its standard output in a file and waits for it.
Measurement run_program(const std::vector<std::string>& arguments, const fs::path& output_path,
                        const fs::path& working_dir = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    }
    std::fflush(stdout);
    // earlier measurements' write-back would otherwise land on whichever one comes next
    ::sync();
    const auto start = Clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    }
    const bench::ChildUsage usage = bench::wait_for_child(child, start);
    if (!usage.succeeded) {
        throw std::runtime_error(arguments[0] + " failed");
    }
    Measurement result{usage.seconds, usage.peak_mib, {}};
    std::ifstream in(output_path);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

constexpr std::array<const char*, 4> kStages = {"verification", "decoding", "extraction", "output"};
constexpr std::array<const char*, 4> kBaselineNames = {"md5sum", "cp patch", "bsdtar -xf",
                                                       "cp -r output"};

struct Round {
    std::array<double, 4> tool{};
    std::array<double, 4> baseline{};
    double whole = 0;
    double peak_mib = 0;
    double checked_output = 0;  // output production and the check of what it wrote
    double checked_whole = 0;
};

class Bench {
  public:
    Bench(fs::path work_dir, const Workload& load) : work_dir_(std::move(work_dir)), load_(load) {}

    Round round(bool tool_first) {
        Round result;
        if (tool_first) {
            run_tool(result);
            run_checked_tool(result);
            run_baselines(result);
        } else {
            run_baselines(result);
            run_checked_tool(result);
            run_tool(result);
        }
        return result;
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
        fs::remove_all(target_dir());
        const Measurement run = run_program(
            {self_path(), kChildFlag, work_dir_.string(), config_name}, work_dir_ / "run.out");
        std::istringstream lines(run.output);
        std::string stage;
        double seconds = 0;
        std::size_t found = 0;
        while (lines >> stage >> seconds) {
            for (std::size_t i = 0; i < kStages.size(); ++i) {
                if (stage == kStages[i]) {
                    result.tool[i] = seconds;
                    ++found;
                }
            }
        }
        if (found != kStages.size()) {
            throw std::runtime_error("the run did not report every stage:\n" + run.output);
        }
        check_output();
        result.whole = run.seconds;
        result.peak_mib = std::max(result.peak_mib, run.peak_mib);
    }

    void run_baselines(Round& result) const {
        std::vector<std::string> md5sum = {"md5sum"};
        md5sum.insert(md5sum.end(), load_.checked_files.begin(), load_.checked_files.end());
        result.baseline[0] =
            run_program(md5sum, work_dir_ / "md5sum.out", load_.source_dir).seconds;

        const fs::path patch_copy = work_dir_ / "patch_copy.dat";
        result.baseline[1] =
            run_program({"cp", load_.patch_path.string(), patch_copy.string()}, "/dev/null")
                .seconds;
        fs::remove(patch_copy);

        const fs::path unpacked = work_dir_ / "bsdtar_out";
        fs::remove_all(unpacked);
        fs::create_directories(unpacked);
        result.baseline[2] =
            run_program({"bsdtar", "-xf", load_.plain_zip_path.string(), "-C", unpacked.string()},
                        "/dev/null")
                .seconds;
        fs::remove_all(unpacked);

        // the output is the run's; the first round's run makes one when baselines go first
        if (!fs::exists(target_dir())) {
            Round ignored;
            run_tool(ignored);
        }
        const fs::path output_copy = work_dir_ / "output_copy";
        fs::remove_all(output_copy);
        result.baseline[3] =
            run_program({"cp", "-r", target_dir().string(), output_copy.string()}, "/dev/null")
                .seconds;
        fs::remove_all(output_copy);
    }

    void check_output() const {
        for (const auto& [name, size] : load_.expected_sizes) {
            const fs::path path = target_dir() / name;
            if (!fs::exists(path) || fs::file_size(path) != size) {
                throw std::runtime_error("the run wrote a wrong " + name);
            }
        }
    }

    fs::path target_dir() const { return work_dir_ / "chinese"; }
    static std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

    fs::path work_dir_;
    const Workload& load_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints one stage's line; true when the median of the rounds' ratios meets the target.
bool print_ratio_row(const char* label, const char* baseline_name, const std::vector<double>& tool,
                     const std::vector<double>& baseline, double max_ratio = kMaxRatio) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < tool.size(); ++i) {
        ratios.push_back(tool[i] / baseline[i]);
    }
    std::printf("%-14s %9.3f  %-13s %9.3f %7.2f   %5.2f-%.2f\n", label, median(tool), baseline_name,
                median(baseline), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return median(ratios) <= max_ratio;
}

int run(double size_gib, int repeat, const fs::path& given_work_dir, bool keep) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path work_dir = fs::absolute(folder.path);
    fs::create_directories(work_dir);
    // the run's workspace lands beside the workload, and goes with it
    fs::create_directories(work_dir / "tmp");
    ::setenv("TMPDIR", (work_dir / "tmp").c_str(), 1);

    // a workload kept by --keep is used again when its size is the one asked for
    const fs::path marker = work_dir / "workload.txt";
    const std::string size_text = std::to_string(size_gib);
    std::string kept_size;
    std::ifstream(marker) >> kept_size;
    const bool reuse = kept_size == size_text;
    std::printf("whole_run_bench: %s a %.2f GiB workload in %s\n", reuse ? "reusing" : "making",
                size_gib, work_dir.c_str());
    const auto made = Clock::now();
    fs::remove(marker);
    const Workload load = make_workload(work_dir, size_gib, !reuse);
    std::ofstream(marker) << size_text << '\n';
    ::sync();  // the workload's write-back must not run during the measurements
    std::printf(
        "  source %.0f MiB in %zu files (%d archives, %llu entries), %llu entries replaced,\n"
        "  patch %.0f MiB, made in %.0f s\n",
        static_cast<double>(load.source_bytes) / (1 << 20), load.checked_files.size(),
        kArchiveCount, static_cast<unsigned long long>(load.entry_count),
        static_cast<unsigned long long>(load.replaced_count),
        static_cast<double>(fs::file_size(load.patch_path)) / (1 << 20),
        std::chrono::duration<double>(Clock::now() - made).count());

    Bench bench(work_dir, load);
    bench.write_checked_config();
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
    std::printf("%-14s %9s  %-13s %9s %7s   %s\n", "stage", "tool s", "baseline", "base s", "ratio",
                "spread");
    bool met = true;
    for (std::size_t stage = 0; stage < kStages.size(); ++stage) {
        std::vector<double> tool, baseline;
        for (const Round& round : rounds) {
            tool.push_back(round.tool[stage]);
            baseline.push_back(round.baseline[stage]);
        }
        met = print_ratio_row(kStages[stage], kBaselineNames[stage], tool, baseline) && met;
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
    met = print_ratio_row("whole run", "sum", whole, sum) && met;
    std::vector<double> checked_output, output_baseline, checked_whole;
    for (const Round& round : rounds) {
        checked_output.push_back(round.checked_output);
        output_baseline.push_back(round.baseline[3]);
        checked_whole.push_back(round.checked_whole);
    }
    std::printf("with \"output_checksums\": every written file checked\n");
    met =
        print_ratio_row("output+check", kBaselineNames[3], checked_output, output_baseline) && met;
    const bool checked_met =
        print_ratio_row("whole, checked", "sum", checked_whole, sum, kMaxCheckedRatio);
    met = checked_met && met;
    std::printf(
        "cp copies inside the kernel (copy_file_range); decoding has to pass every byte through\n"
        "the program, so its ratio is bounded below by that extra trip; a rebuild's kept entries\n"
        "move to offsets other than the source's, which costs the kernel's copy more than cp's\n"
        "copy of a whole file at equal offsets\n");
    std::printf("peak memory of the run (ru_maxrss): %.1f MiB\n", peak);
    met = met && peak < kMaxPeakMiB;
    std::printf(
        "targets (every ratio <= %.1f, the checked whole run <= %.1f, peak < %.0f MiB): %s\n",
        kMaxRatio, kMaxCheckedRatio, kMaxPeakMiB, met ? "met" : "MISSED");

    if (keep) {
        fs::remove_all(work_dir / "chinese");
    } else if (folder.own) {
        fs::remove_all(work_dir);
    } else {
        for (const char* made_here :
             {"sour", "chinese", "tmp", "patch.dat", "patch.zip", patch_app::kConfigFileName,
              kCheckedConfigName, "run.out", "md5sum.out", "workload.txt"}) {
            fs::remove_all(work_dir / made_here);
        }
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
        return child_run(argv[2], argv[3]);
    }
    double size_gib = 2.0;
    int repeat = 3;
    bool keep = false;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--size-gib", [&](const char* value) { size_gib = std::atof(value); }},
        // MiB, as the other benchmarks take it
        {"--size", [&](const char* value) { size_gib = std::atof(value) / 1024.0; }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        {"--keep", [&](const char*) { keep = true; }, false},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: whole_run_bench [--size-gib G | --size MiB] [--repeat N] [--keep] "
            "[work folder]")) {
        return 2;
    }
    if (!(size_gib >= 0.01)) {
        std::fprintf(stderr, "whole_run_bench: the size must be at least 0.01 GiB\n");
        return 2;
    }
    return bench::run_reporting_errors(kProgram,
                                       [&] { return run(size_gib, repeat, work_dir, keep); });
}
