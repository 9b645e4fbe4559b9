#pragma once

// Helpers for the fault and hostile-input tests: a test folder holding a distribution, a full
// record of a folder tree to prove that nothing outside the allowed places changed, source
// digests, and (on POSIX) a run in a child process under a file size limit, with fewer
// privileges, or killed at a progress threshold.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run/apply_patch.hpp"
#include "run/config_json.hpp"
#include "run/run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {

struct TreeRecord {
    fs::file_type type;
    std::uintmax_t size;          // regular files only
    fs::file_time_type modified;  // regular files only
    bool operator==(const TreeRecord&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeRecord>;  // by generic path relative to the root

// Every file, folder and link below root (links are recorded, never followed).
TreeSnapshot snapshot_tree(const fs::path& root);

// What differs between two snapshots, as lines "+ added", "- removed", "~ changed".
std::vector<std::string> tree_changes(const TreeSnapshot& before, const TreeSnapshot& after);

// The changes outside allowed (a folder below root), which may change freely.
std::vector<std::string> changes_outside(const TreeSnapshot& before, const TreeSnapshot& after,
                                         const std::string& allowed);

// MD5 of every file below a folder, by relative path.
std::map<std::string, std::string> folder_digests(const fs::path& folder);

// Writes a ZIP archive of stored files whose names are marked as UTF-8, whatever the locale.
void write_utf8_zip(const fs::path& path, const std::vector<ZipMember>& members);

// Points the system's temporary location (TMPDIR) at a folder.
void set_temp_location(const fs::path& folder);

// A name of exactly `bytes` bytes: the prefix, then ASCII letters.
std::string name_of_length(const std::string& prefix, std::size_t bytes);

// A folder's files (relative path → MD5) and folders (relative path ending in '/' → "").
using FolderContent = std::map<std::string, std::string>;
FolderContent folder_content(const fs::path& folder);

// A data archive of count entries of 64 KiB and the patch members that replace every other one:
// entry i is made from seed i, its replacement from replacement_seed + i.
struct HalfReplacedArchive {
    std::vector<DatEntry> entries;
    std::vector<ZipMember> members;  // "data/entryN"
};
HalfReplacedArchive half_replaced_archive(int count, unsigned replacement_seed);

// A test's folder with a source folder, an output folder and a patch encoded with the password
// the deriving test gives.
class DistributionTest : public RunFolderTest {
  public:
    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("chinese"); }
    fs::path patch() const { return path("patch.dat"); }
    RunInputs inputs(const fs::path& output) const;

    void make_patch(const std::vector<ZipMember>& members,
                    ZipCompression compression = ZipCompression::deflate) const;

  protected:
    explicit DistributionTest(std::string password) : password_(std::move(password)) {}

    // Runs config once, undisturbed, into a folder of its own, and adds the digests of what
    // that run wrote as the outputs config checks. complete_ keeps what it wrote, source_ the
    // source folder as it is.
    void check_outputs_against_a_reference_run(ConfigJson& config);

    FolderContent complete_;
    FolderContent source_;

  private:
    std::string password_;
};

#ifndef _WIN32

// pass: looking a name up in a folder
enum class Access { read, write, pass };

struct PathAccess {
    fs::path path;
    Access access = Access::read;
};

// A small file system of its own (tmpfs) over a folder, in the child's private mount namespace:
// the parent never sees it. What the folder held is copied in first. With second_run_bytes the
// file system then grows to that size, as if the user had made room, and the run goes again.
struct SmallFileSystem {
    fs::path mount_point;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> second_run_bytes = {};
};

// How a run in a child process is set up.
struct ChildSetup {
    std::optional<std::uint64_t> file_size_limit = {};  // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool drop_privileges = false;                       // become "nobody" when running as root
    // Checked in the child after the drop: the permission the run must lack, and those it needs
    // for everything else, so that nothing but the denied one can make it fail. The setup is
    // refused when either does not hold.
    PathAccess must_be_denied = {};
    std::vector<PathAccess> must_be_allowed = {};
    std::optional<double> stop_at_progress = {};  // the child waits there to be killed
    // SIGKILL this long after the start, wherever the run is then
    std::optional<std::chrono::microseconds> kill_after = {};
    std::optional<SmallFileSystem> small_file_system = {};  // needs root; else setup_refused
};

struct ChildOutcome {
    enum class Ending { finished, killed, setup_refused, other };
    Ending ending = Ending::other;
    std::string setup_problem;  // why the child could not be set up as asked
    RecordingReporter reporter;
    // with a small file system: what it held after each run, and the second run's reports
    FolderContent after_first_run;
    FolderContent after_second_run;
    RecordingReporter second_reporter;
};

// Runs apply_patch_process in a forked child and brings back every reporter call. With
// stop_at_progress the child stops inside its reporter once the run reaches that fraction, and
// is killed there with SIGKILL; with kill_after it is killed at that moment, unless it ended
// before.
ChildOutcome run_in_child(const RunInputs& inputs, const ConfigJson& config,
                          const ChildSetup& setup);

#endif

}  // namespace patch_app::testing
