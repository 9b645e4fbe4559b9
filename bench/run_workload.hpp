// What the benchmarks of a whole headless run share: a work folder laid out for the run and kept
// between runs on request, deterministic data archives and patch members whose bytes come from
// seeds, the run itself in a child process that reports its stages, and the standard tools each
// stage is measured against.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "run/config/config.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app::bench {

// ---- the work folder ---------------------------------------------------------------------------

inline constexpr const char* kSourceFolder = "sour";
inline constexpr const char* kTargetFolder = "chinese";
inline constexpr const char* kPatchName = "patch.dat";
inline constexpr const char* kPlainZipName = "patch.zip";
inline constexpr const char* kRunOutputName = "run.out";

// The work folder, absolute and made, with a "tmp" folder in it that the run's workspace goes to.
fs::path prepare_run_folder(const WorkFolder& folder);

// Whether the workload that --keep left in work_dir was made for size_text. Forgets it either way,
// so that a workload made only in part is never used; kept_workload_made marks it whole again.
bool kept_workload_fits(const fs::path& work_dir, const std::string& size_text);
void kept_workload_made(const fs::path& work_dir, const std::string& size_text);

// Keeps the workload (the run's output goes), removes the folder when it was made here, or else
// removes what the benchmarks put there: the common names and the benchmark's own.
void clean_run_folder(const WorkFolder& folder, const fs::path& work_dir, bool keep,
                      std::initializer_list<const char*> own_names = {});

// ---- workload data -----------------------------------------------------------------------------

enum class Content { text, noise };

// What one file or entry holds: a seed and a kind make its bytes, so they are never stored.
struct Blob {
    std::uint64_t seed;
    std::uint64_t size;
    Content content;
};

// Hands a blob's bytes to sink in pieces of at most 1 MiB.
void produce(const Blob& blob, const std::function<void(std::span<const std::byte>)>& sink);

void write_blob(const fs::path& path, const Blob& blob);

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

// "data<number>.dat" of target_size bytes: mostly small scripts and texts, some medium mixed data,
// a few large textures and sounds; about a tenth of them replaced by ones of the same kind.
ArchivePlan plan_archive(int number, std::uint64_t target_size);

// plan_archive's entries with only replacements of them replaced, spread over the archive and a
// little larger than before, so that the entries after each move.
ArchivePlan plan_archive_replacing(int number, std::uint64_t target_size, std::size_t replacements);

// Laid out as a rebuild lays archives out: entries aligned to 512, zero gaps.
void write_source_archive(const fs::path& path, const ArchivePlan& plan);

// The size of the archive the patch's rebuild makes.
std::uint64_t rebuilt_size(const ArchivePlan& plan);

// Adds a member the way an author's packer would: Deflate for what compresses or is small,
// stored for large noise that Deflate cannot shrink.
void add_member(ZipWriter& zip, const std::string& name, const Blob& blob);

// The patch members that replace plan's entries, in the archive's rebuild folder.
void add_replacements(ZipWriter& zip, const ArchivePlan& plan);

std::uint64_t replaced_count(const ArchivePlan& plan);

// A plan entry in the short form ("name": "folder"), which takes its type from the name.
PlanEntry short_form_entry(const std::string& filename, const std::string& sub_dir);

// What a workload holds, as its benchmark checks and describes it.
struct Workload {
    std::vector<std::string> checked_files;               // listed with digests, in this order
    std::map<std::string, std::uint64_t> expected_sizes;  // output files, relative to target
    std::uint64_t source_bytes = 0;                       // of the listed files
    std::uint64_t entry_count = 0;                        // of the archives
    std::uint64_t replaced_count = 0;
};

// Plans a workload in the work folder, and writes it when write_files is set: the source folder
// anew, the plain ZIP, then the configuration and the patch. A kept workload is only planned.
class WorkloadWriter {
  public:
    WorkloadWriter(fs::path work_dir, bool write_files, std::string title);
    // A listed source archive that the plan rebuilds at the output folder's top.
    void add_rebuilt_archive(const ArchivePlan& plan);
    // A listed source file that the plan leaves alone.
    void add_source_file(const std::string& name, const Blob& blob);
    // A patch member that the plan writes into sub_dir.
    void add_output(const std::string& name, const Blob& blob, const std::string& sub_dir);
    // The configuration, with the digests of the listed files, and the patch encoded from the
    // plain ZIP.
    Workload finish(const std::string& password);

  private:
    fs::path work_dir_;
    std::optional<ZipWriter> zip_;
    PatchConfig config_;
    Workload load_;
};

// ---- the run and its stages --------------------------------------------------------------------

inline constexpr const char* kChildFlag = "--child-run";
inline constexpr std::size_t kStageCount = 4;
inline constexpr std::array<const char*, kStageCount> kStages = {"verification", "decoding",
                                                                 "extraction", "output"};
inline constexpr std::array<const char*, kStageCount> kBaselineNames = {
    "md5sum", "cp patch", "bsdtar -xf", "cp -r output"};

// The run over the work folder's files with its configuration config_name, in this process;
// prints one "stage seconds bytes-read-from-disk" line for each stage. Returns the exit status.
int child_run(const char* program, const fs::path& work_dir, const char* config_name,
              const std::string& password);

struct StageRun {
    std::array<double, kStageCount> stage_seconds;
    std::array<std::uint64_t, kStageCount> stage_disk_read;  // as ChildUsage::disk_read
    ChildUsage usage;
};

// program (empty: this one) started with kChildFlag, as launch says; throws when it fails or
// leaves a stage unreported. Builds that print no bytes read leave stage_disk_read at 0.
StageRun run_child(const fs::path& work_dir, const char* config_name, Launch launch,
                   const fs::path& program = {});

// Throws when an output file the run should have written is missing or of another size; names
// are relative to the output folder.
void check_output_sizes(const fs::path& work_dir,
                        const std::map<std::string, std::uint64_t>& expected_sizes);

// md5sum of the checked source files, cp of the patch, bsdtar -xf of the plain ZIP and cp -r of
// the output folder the run wrote, each started as launch says.
std::array<ChildUsage, kStageCount> run_stage_baselines(
    const fs::path& work_dir, const std::vector<std::string>& checked_files, Launch launch);

}  // namespace patch_app::bench
