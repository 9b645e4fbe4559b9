// What the benchmarks share: their command line and work folder, measuring in a child process,
// other programs and a memory cgroup, the baseline copy, printing ratios, and the deterministic
// data, archives and ZIPs their workloads are made of.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/run_reporter.hpp"

struct archive;

namespace patch_app::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- command line and work folder ------------------------------------------------------------

// One option of a benchmark's command line; a flag takes no value and is handed nullptr.
struct Option {
    std::string_view name;
    std::function<void(const char* value)> take;
    bool takes_value = true;
};

// Reads the options and a work folder (the last one given wins). Anything else prints usage to
// standard error and returns false.
bool read_command_line(int argc, char** argv, std::span<const Option> options, fs::path& work_dir,
                       const char* usage);

// --repeat's value: one round at least.
int repeat_count(const char* value);

// Runs a benchmark's body; whatever it throws is reported under the program's name, status 2.
int run_reporting_errors(const char* program, const std::function<int()>& body);

struct WorkFolder {
    fs::path path;
    bool own;  // made here, in the temporary folder, so the benchmark removes it whole
};

// The folder given, or a fresh name in the temporary folder when none was.
WorkFolder choose_work_folder(fs::path given, std::string_view program);

// ---- measuring -------------------------------------------------------------------------------

struct ChildUsage {
    double seconds;           // wall time
    double cpu_seconds;       // user and system time, which others' load disturbs less
    double peak_mib;          // ru_maxrss: the child's alone
    bool succeeded;           // exited with status 0
    std::uint64_t disk_read;  // ru_inblock in bytes: what the child's reads took from the disk
};

// Waits for a child started at start and returns what it used.
ChildUsage wait_for_child(pid_t child, Clock::time_point start);

// Runs work in a child process of its own; it fails when work returns false or throws, which is
// reported under the program's name.
ChildUsage measure_in_child(const char* program, const std::function<bool()>& work);

// How run_program starts a program.
struct Launch {
    fs::path output = "/dev/null";  // its standard output
    fs::path working_dir;           // empty: this program's
    fs::path cgroup;    // a cgroup folder it enters before it starts; empty: this program's
    bool cold = false;  // the page cache is dropped first, so that it reads from the disk
};

// Starts a program as launch says and waits for it; throws when it cannot start or fails. A sync
// comes first, so that earlier measurements' write-back lands on none of the next one.
ChildUsage run_program(const std::vector<std::string>& arguments, const Launch& launch = {});

std::string read_text(const fs::path& path);

// Writes back every dirty page, then drops the clean ones from the page cache; throws when it
// cannot (root only).
void drop_page_cache();

// A memory cgroup under this process's own (cgroup v1's memory controller or cgroup v2), for
// measuring under a memory limit; removed with the object.
class MemoryCgroup {
  public:
    // The cgroup, or nothing and why not in why_not.
    static std::optional<MemoryCgroup> make(std::string_view name, std::uint64_t limit_bytes,
                                            std::string& why_not);
    MemoryCgroup(MemoryCgroup&& other) noexcept
        : path_(std::exchange(other.path_, {})), v2_(other.v2_) {}
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;
    ~MemoryCgroup();
    // The folder whose cgroup.procs a process writes to enter it: Launch::cgroup.
    const fs::path& path() const { return path_; }
    const char* version() const { return v2_ ? "cgroup v2" : "cgroup v1"; }

  private:
    MemoryCgroup(fs::path path, bool v2) : path_(std::move(path)), v2_(v2) {}
    fs::path path_;
    bool v2_;
};

// The baseline: what any program pays to read and write the same bytes once, 1 MiB at a time.
void plain_copy(const fs::path& from, const fs::path& to);

// ---- printing -----------------------------------------------------------------------------

double median(std::vector<double> values);

// The header of print_ratio_row's table, unit after "tool" and "base".
void print_ratio_header(const char* first_column, const char* unit);

// One line: medians of the measured and the baseline values and of the rounds' ratios, and the
// lowest and highest ratio of one round. Returns the median ratio.
double print_ratio_row(const char* label, const std::vector<double>& measured,
                       const char* baseline_name, const std::vector<double>& baseline,
                       int decimals = 3, int ratio_decimals = 2);

// ---- workload data -----------------------------------------------------------------------------

// Fills length bytes at offset with the pseudo-random bytes of seed, which do not compress.
void write_noise(File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t seed);

void put_le(std::byte* out, std::uint64_t value, int width);

// Where an archive of entry_count entries places its first entry: the first aligned offset after
// the table.
std::uint64_t first_entry_offset(std::uint64_t entry_count);

struct ArchiveEntry {
    std::string name;
    std::uint64_t size;
};

// Writes a "PS_FS_V1" archive laid out as a rebuild lays it out: entries aligned to 512, zero
// gaps. write_entry writes entry index's bytes at offset.
void write_dat_archive(
    const fs::path& path, const std::vector<ArchiveEntry>& entries,
    const std::function<void(File& file, std::size_t index, std::uint64_t offset)>& write_entry);

// Encodes a plain ZIP into a patch file keyed by the password, as an author's packer does.
void encode_patch(const fs::path& zip_path, const fs::path& patch_path,
                  const std::string& password);

enum class Compression { store, deflate };

class ZipWriter {
  public:
    explicit ZipWriter(const fs::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts a member; write then hands over exactly size bytes.
    void begin_member(const std::string& name, std::uint64_t size, Compression compression);
    void write(std::span<const std::byte> bytes);
    // A stored member of noise.
    void add_noise(const std::string& name, std::uint64_t size, std::uint64_t seed);
    void close();

  private:
    void check(int result);
    archive* writer_;
};

// Swallows everything but remembers whether the run ended in success; errors go to standard
// error under the program's name.
class OutcomeReporter : public RunReporter {
  public:
    explicit OutcomeReporter(const char* program) : program_(program) {}
    void update_status(const std::string&) override {}
    void update_progress(double) override {}
    void show_error(const std::string& title, const std::string& message) override;
    void show_info(const std::string&, const std::string&) override { succeeded = true; }
    void finish_run() override {}
    bool succeeded = false;

  private:
    const char* program_;
};

}  // namespace patch_app::bench
