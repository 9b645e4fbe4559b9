/*
 * Generates seeded, game-like workloads, runs the patch process over them in a child process and
 * collects each stage's time and disk reads. One archive plan drives the source archive, its
 * replacement members in the ZIP and the size expected after the rebuild. WorkloadWriter gathers
 * these in the work folder; finish must come last, because the digests and the encoded patch are
 * made from the files written before. The child prints its stages through TimingReporter as text
 * lines, which run_child parses back. The baselines need an earlier run, since they copy its
 * output folder.
 */
#include "run_workload.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/digests/md5.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::bench {

namespace {

using Random = PseudoRandom;

// Part of the generated data too: a text starts a new word at each piece boundary, so another size
// here changes the bytes of texts longer than one piece.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr const char* kMarkerName = "workload.txt";

// Mostly small scripts and texts, some medium mixed data, a few large textures and sounds.
Blob entry_blob(Random& random, std::uint64_t seed, std::string& kind) {
    // A draw of 54 is a script, 84 still ui or model, 97 a texture and 98 a sound. The number and
    // order of draws fix all later ones, and a reused workload is planned again rather than read
    // back, so a change here would no longer match kept files.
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

// What this process's reads have taken from the disk so far: the count behind ru_inblock.
std::uint64_t own_disk_read() {
    // The file holds pairs such as "read_bytes: 4096", so key and value are read together. If it
    // cannot be opened or lacks the key, the count is 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    for (std::uint64_t value = 0; io >> key >> value;) {
        if (key == "read_bytes:") {
            return value;
        }
    }
    return 0;
}

// Notes when each stage begins, by the status that announces it, and what was read by then.
class TimingReporter : public OutcomeReporter {
  public:
    explicit TimingReporter(const char* program) : OutcomeReporter(program) {}
    // These strings have to match what the run announces: an unrecognised stage gets no mark, its
    // time counts towards the stage before it, and run_child throws for the missing name.
    void update_status(const std::string& text) override {
        const auto now = Clock::now();
        if (text == "正在校验源文件...") {
            mark("verification", now);
        } else if (text == "正在解密补丁文件...") {
            mark("decoding", now);
        } else if (text == "正在提取补丁文件...") {
            mark("extraction", now);
        } else if (text.starts_with("正在处理: ") &&
                   (marks_.empty() || marks_.back().stage != "output")) {
            // Several of these texts in a row leave one mark, at the first. After a return to an
            // earlier stage the last mark is no longer output, so a new one is made.
            mark("output", now);
        }
    }
    void show_info(const std::string& title, const std::string& message) override {
        // Closes the last stage, which print would otherwise leave out for want of a later mark.
        // Taken before the base class shows the message, to keep that work out of the timing.
        mark("end", Clock::now());
        OutcomeReporter::show_info(title, message);
    }

    void print() const {
        // Each mark ends the one before. Verification at 2.0 s with 4096 bytes read, then decoding
        // at 3.5 s with 12288, prints "verification 1.500000 8192".
        for (std::size_t i = 0; i + 1 < marks_.size(); ++i) {
            const std::chrono::duration<double> took = marks_[i + 1].when - marks_[i].when;
            std::printf("%s %.6f %llu\n", marks_[i].stage.c_str(), took.count(),
                        static_cast<unsigned long long>(marks_[i + 1].read - marks_[i].read));
        }
    }

  private:
    struct Mark {
        std::string stage;
        Clock::time_point when;
        std::uint64_t read;
    };
    void mark(const char* stage, Clock::time_point when) {
        marks_.push_back({stage, when, own_disk_read()});
    }
    std::vector<Mark> marks_;
};

}  // namespace

// ---- the work folder ---------------------------------------------------------------------------

fs::path prepare_run_folder(const WorkFolder& folder) {
    // Absolute, because md5sum is later started in the source folder while its output path is
    // built from this one.
    const fs::path work_dir = fs::absolute(folder.path);
    fs::create_directories(work_dir / "tmp");
    ::setenv("TMPDIR", (work_dir / "tmp").c_str(), 1);
    return work_dir;
}

// Sizes are compared as text, so "2.000000" fits only the same spelling. With no marker the word
// stays empty and a nonempty size_text does not fit.
bool kept_workload_fits(const fs::path& work_dir, const std::string& size_text) {
    std::string kept_size;
    std::ifstream(work_dir / kMarkerName) >> kept_size;
    fs::remove(work_dir / kMarkerName);
    return kept_size == size_text;
}

void kept_workload_made(const fs::path& work_dir, const std::string& size_text) {
    std::ofstream(work_dir / kMarkerName) << size_text << '\n';
}

void clean_run_folder(const WorkFolder& folder, const fs::path& work_dir, bool keep,
                      std::initializer_list<const char*> own_names) {
    if (keep) {
        fs::remove_all(work_dir / kTargetFolder);
    } else if (folder.own) {
        fs::remove_all(work_dir);
    } else {
        // A given folder may hold other files, so only known names go; remove_all takes a missing
        // name as no error.
        for (const char* name : {kSourceFolder, kTargetFolder, "tmp", kPatchName, kPlainZipName,
                                 kConfigFileName, kRunOutputName, "md5sum.out", kMarkerName}) {
            fs::remove_all(work_dir / name);
        }
        for (const char* name : own_names) {
            fs::remove_all(work_dir / name);
        }
    }
}

// ---- workload data -----------------------------------------------------------------------------

void produce(const Blob& blob, const std::function<void(std::span<const std::byte>)>& sink) {
    static const std::array<std::string_view, 16> kWords = {
        "local ", "function ", "return ", "end\n", "player", "= ",    "texture_", "if ",
        "then\n", "dialog",    "_text ",  "0.5, ", "npc",    "quest", "\"",       "\n"};
    Random random(blob.seed);
    // The 16 spare bytes take a text's overrun: a word may start at the last byte of a step, and
    // the longest, "function ", has 9, so up to 8 land beyond it and are not passed on. A blob of
    // 2.5 MiB arrives as 1 MiB, 1 MiB and 512 KiB; an empty one never calls sink.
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
                    // A draw of 1792 picks "local " (1792 % 16 is 0), is divisible by 7 and gives
                    // 1792 >> 8 = 7, so the text gains "local 0007". snprintf also writes a zero
                    // byte after the digits; the check above leaves room in the step, so the next
                    // word overwrites it.
                    const auto number = static_cast<unsigned>((draw >> 8) % 10000);
                    i += static_cast<std::size_t>(std::snprintf(
                        reinterpret_cast<char*>(piece.data() + i), 5, "%04u", number));
                }
            }
        }
        // The view points into a buffer that the next step fills again, so sink must use or copy
        // the bytes before it returns.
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
            // This second kind is dropped and the content comes from the source, but the size is
            // drawn afresh from all bands: a small script can get several MiB of text as its
            // replacement.
            std::string same_kind;
            entry.replacement = entry_blob(random, random.next(), same_kind);
            entry.replacement.content = entry.source.content;
        }
        total += entry.source.size;
        // Cuts the last entry to the room left. With a target of 1000, 900 taken and an entry of
        // 300, total is now 1200; 1000 - 1200 wraps around as unsigned, and adding 300 brings it
        // back to 100. Earlier entries still fit whole, so the sizes add up to target_size
        // exactly.
        entry.source.size = std::min(entry.source.size, target_size - total + entry.source.size);
        plan.entries.push_back(std::move(entry));
    }
    return plan;
}

ArchivePlan plan_archive_replacing(int number, std::uint64_t target_size,
                                   std::size_t replacements) {
    ArchivePlan plan = plan_archive(number, target_size);
    const std::size_t count = plan.entries.size();
    if (count <= replacements) {
        throw std::runtime_error("the archives are too small for their replaced entries");
    }
    for (Entry& entry : plan.entries) {
        entry.replaced = false;
    }
    for (std::size_t k = 1; k <= replacements; ++k) {
        // Evenly spaced: 100 entries and 3 replacements give 25, 50 and 75. Because count exceeds
        // replacements, no index comes twice, entry 0 stays as it was and the last index is below
        // count.
        Entry& entry = plan.entries[count * k / (replacements + 1)];
        entry.replaced = true;
        entry.replacement = {entry.source.seed ^ 0x5eed, entry.source.size + entry.source.size / 8,
                             entry.source.content};
    }
    return plan;
}

void write_source_archive(const fs::path& path, const ArchivePlan& plan) {
    std::vector<ArchiveEntry> entries;
    for (const Entry& entry : plan.entries) {
        entries.push_back({entry.name, entry.source.size});
    }
    write_dat_archive(path, entries, [&](File& file, std::size_t i, std::uint64_t offset) {
        produce(plan.entries[i].source, [&](std::span<const std::byte> bytes) {
            // offset is the lambda's own copy and serves as the running position, because an entry
            // can arrive in several pieces.
            file.write_at(offset, bytes);
            offset += bytes.size();
        });
    });
}

std::uint64_t rebuilt_size(const ArchivePlan& plan) {
    const auto count = static_cast<std::int64_t>(plan.entries.size());
    DatLayout layout(count, static_cast<std::int64_t>(first_entry_offset(plan.entries.size())));
    for (const Entry& entry : plan.entries) {
        // Placed in plan order, with the new size for replaced entries, so the end can differ from
        // the source archive's.
        layout.place(
            static_cast<std::int64_t>(entry.replaced ? entry.replacement.size : entry.source.size));
    }
    return static_cast<std::uint64_t>(layout.end());
}

void add_member(ZipWriter& zip, const std::string& name, const Blob& blob) {
    const bool deflate = blob.content == Content::text || blob.size < (std::uint64_t{1} << 20);
    zip.begin_member(name, blob.size, deflate ? Compression::deflate : Compression::store);
    produce(blob, [&](std::span<const std::byte> bytes) { zip.write(bytes); });
}

void add_replacements(ZipWriter& zip, const ArchivePlan& plan) {
    const std::string folder = rebuild_folder_name(plan.filename);
    for (const Entry& entry : plan.entries) {
        if (entry.replaced) {
            add_member(zip, folder + "/" + entry.name, entry.replacement);
        }
    }
}

std::uint64_t replaced_count(const ArchivePlan& plan) {
    return static_cast<std::uint64_t>(
        std::count_if(plan.entries.begin(), plan.entries.end(),
                      [](const Entry& entry) { return entry.replaced; }));
}

PlanEntry short_form_entry(const std::string& filename, const std::string& sub_dir) {
    return {filename, {sub_dir, std::string(short_form_process_type(filename))}};
}

WorkloadWriter::WorkloadWriter(fs::path work_dir, bool write_files, std::string title)
    : work_dir_(std::move(work_dir)) {
    config_.patch_title = std::move(title);
    // zip_ exists only when files are to be written, and the other methods take it as that switch.
    // Old sources go first, so that none of an earlier workload stay among the new.
    if (write_files) {
        fs::remove_all(work_dir_ / kSourceFolder);
        fs::create_directories(work_dir_ / kSourceFolder);
        zip_.emplace(work_dir_ / kPlainZipName);
    }
}

void WorkloadWriter::add_rebuilt_archive(const ArchivePlan& plan) {
    if (zip_) {
        write_source_archive(work_dir_ / kSourceFolder / plan.filename, plan);
        add_replacements(*zip_, plan);
    }
    // This bookkeeping runs in both modes, so a reused workload yields the same lists and expected
    // sizes as when it was written.
    load_.checked_files.push_back(plan.filename);
    load_.entry_count += plan.entries.size();
    load_.replaced_count += replaced_count(plan);
    load_.expected_sizes[plan.filename] = rebuilt_size(plan);
    config_.output_structure.push_back(short_form_entry(plan.filename, ""));
}

void WorkloadWriter::add_source_file(const std::string& name, const Blob& blob) {
    if (zip_) {
        write_blob(work_dir_ / kSourceFolder / name, blob);
    }
    load_.checked_files.push_back(name);
}

void WorkloadWriter::add_output(const std::string& name, const Blob& blob,
                                const std::string& sub_dir) {
    if (zip_) {
        add_member(*zip_, name, blob);
    }
    config_.output_structure.push_back(short_form_entry(name, sub_dir));
    // The key is the path below the output folder, such as "movies/intro_cn.bik", while the ZIP
    // member has the bare name.
    load_.expected_sizes[sub_dir.empty() ? name : sub_dir + "/" + name] = blob.size;
}

Workload WorkloadWriter::finish(const std::string& password) {
    const fs::path source_dir = work_dir_ / kSourceFolder;
    if (zip_) {
        zip_->close();
        for (const std::string& name : load_.checked_files) {
            config_.checksums.push_back(
                {name, calculate_md5(source_dir / path_from_utf8(name)).value()});
        }
        std::ofstream(work_dir_ / kConfigFileName) << config_file_text(config_);
        encode_patch(work_dir_ / kPlainZipName, work_dir_ / kPatchName, password);
    }
    // Sizes are read from disk in both modes, so a reused folder that lacks a listed file ends in
    // an exception here.
    for (const std::string& name : load_.checked_files) {
        load_.source_bytes += fs::file_size(source_dir / path_from_utf8(name));
    }
    return load_;
}

// ---- the run and its stages --------------------------------------------------------------------

int child_run(const char* program, const fs::path& work_dir, const char* config_name,
              const std::string& password) {
    PatchConfig config = load_config(work_dir / config_name);
    const RunInputs inputs{path_to_utf8(work_dir / kPatchName),
                           path_to_utf8(work_dir / kSourceFolder),
                           path_to_utf8(work_dir / kTargetFolder), password};
    TimingReporter reporter(program);
    apply_patch_process(inputs, std::move(config), reporter);
    reporter.print();
    return reporter.succeeded ? 0 : 1;
}

StageRun run_child(const fs::path& work_dir, const char* config_name, Launch launch,
                   const fs::path& program) {
    // Output left by an earlier run could otherwise pass check_output_sizes in place of this
    // run's.
    fs::remove_all(work_dir / kTargetFolder);
    launch.output = work_dir / kRunOutputName;
    StageRun run{};
    const fs::path started = program.empty() ? fs::read_symlink("/proc/self/exe") : program;
    // The password is not among the arguments; the child's main supplies it. whole_run_bench's
    // main takes the child path only with exactly three arguments after the program name.
    run.usage = run_program({started.string(), kChildFlag, work_dir.string(), config_name}, launch);
    const std::string output = read_text(launch.output);
    std::istringstream lines(output);
    // a stage told more than once, as a run that goes back to an earlier step tells it, adds up
    std::array<bool, kStageCount> found{};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string stage;
        double seconds = 0;
        std::uint64_t read = 0;
        // Lines that do not begin with a word and a number are passed over, so other output of the
        // run can share the file.
        if (!(fields >> stage >> seconds)) {
            continue;
        }
        fields >> read;
        for (std::size_t i = 0; i < kStages.size(); ++i) {
            if (stage == kStages[i]) {
                run.stage_seconds[i] += seconds;
                run.stage_disk_read[i] += read;
                found[i] = true;
            }
        }
    }
    if (std::find(found.begin(), found.end(), false) != found.end()) {
        throw std::runtime_error("the run did not report every stage:\n" + output);
    }
    return run;
}

void check_output_sizes(const fs::path& work_dir,
                        const std::map<std::string, std::uint64_t>& expected_sizes) {
    // Looks at existence and size, not at content, and does not notice files beyond the expected
    // ones.
    for (const auto& [name, size] : expected_sizes) {
        const fs::path path = work_dir / kTargetFolder / name;
        if (!fs::exists(path) || fs::file_size(path) != size) {
            throw std::runtime_error("the run wrote a wrong " + name);
        }
    }
}

std::array<ChildUsage, kStageCount> run_stage_baselines(
    const fs::path& work_dir, const std::vector<std::string>& checked_files, Launch launch) {
    std::array<ChildUsage, kStageCount> usages{};
    std::vector<std::string> md5sum = {"md5sum"};
    md5sum.insert(md5sum.end(), checked_files.begin(), checked_files.end());
    // A copy, so that the changed folder and output apply to md5sum alone: the checked names are
    // relative to the source folder, while the other tools get paths built from work_dir.
    Launch in_sources = launch;
    in_sources.output = work_dir / "md5sum.out";
    in_sources.working_dir = work_dir / kSourceFolder;
    usages[0] = run_program(md5sum, in_sources);

    const fs::path patch_copy = work_dir / "patch_copy.dat";
    usages[1] = run_program({"cp", (work_dir / kPatchName).string(), patch_copy.string()}, launch);
    fs::remove(patch_copy);

    const fs::path unpacked = work_dir / "bsdtar_out";
    fs::remove_all(unpacked);
    // bsdtar's -C needs an existing folder, and an empty one makes it create every file anew.
    fs::create_directories(unpacked);
    usages[2] = run_program(
        {"bsdtar", "-xf", (work_dir / kPlainZipName).string(), "-C", unpacked.string()}, launch);
    fs::remove_all(unpacked);

    const fs::path output_copy = work_dir / "output_copy";
    // Must not exist: cp -r into an existing folder would put the copy inside it, one level
    // deeper.
    fs::remove_all(output_copy);
    usages[3] = run_program({"cp", "-r", (work_dir / kTargetFolder).string(), output_copy.string()},
                            launch);
    fs::remove_all(output_copy);
    return usages;
}

}  // namespace patch_app::bench
