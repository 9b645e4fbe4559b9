#pragma once

// Helpers for the run tests: a reporter that records every call, a folder per test with its own
// temporary location, a ZIP writer for small patches, "PS_FS_V1" archives and file helpers.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/whole_files.hpp"
#include "run/config/config.hpp"
#include "run/output/space_needs.hpp"
#include "run/run_reporter.hpp"

namespace patch_app::testing {

namespace fs = std::filesystem;

struct ReporterCall {
    enum class Kind { status, progress, error, info, finish };
    Kind kind;
    std::string title_or_text;
    std::string message;
    double fraction = 0.0;
};

// Stores every call in order, as the window would receive them.
class RecordingReporter : public RunReporter {
  public:
    void update_status(const std::string& text) override;
    void update_progress(double fraction) override;
    void show_error(const std::string& title, const std::string& message) override;
    void show_info(const std::string& title, const std::string& message) override;
    void finish_run() override;

    std::vector<std::string> statuses() const;
    std::vector<double> progress() const;
    std::vector<std::pair<std::string, std::string>> errors() const;
    std::vector<std::pair<std::string, std::string>> infos() const;
    std::optional<std::string> last_status() const;
    int finish_count() const;

    std::vector<ReporterCall> calls;
};

// Records as well what a failure shows below its message, as the window and the terminal do.
class NotesReporter : public RecordingReporter {
  public:
    void show_failure(const std::string& title, const std::string& message,
                      const FailureNotes& notes) override;

    std::vector<FailureNotes> shown_notes;
};

// Records like any reporter, and does one thing more the first time a status is shown.
class HookReporter : public RecordingReporter {
  public:
    HookReporter(std::string status, std::function<void()> hook)
        : status_(std::move(status)), hook_(std::move(hook)) {}

    void update_status(const std::string& text) override {
        RecordingReporter::update_status(text);
        if (hook_ && text == status_) {
            std::exchange(hook_, nullptr)();
        }
    }

  private:
    std::string status_;
    std::function<void()> hook_;
};

// A folder of its own per test; TMPDIR points at its "tmp" sub-folder while the test runs, so
// that a run's workspace lands there and can be checked for leftovers.
class RunFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The folder in which the test's own folder is made: the system's temporary location.
    virtual fs::path parent_folder() const { return fs::temp_directory_path(); }

    fs::path path(const std::string& relative) const { return root_ / relative; }
    fs::path temp_location() const { return root_ / "tmp"; }

    fs::path root_;

  private:
    std::optional<std::string> saved_tmpdir_;
};

struct ZipMember {
    enum class Kind { file, folder, symlink };
    std::string name;
    std::string data;  // the link target for a symlink
    Kind kind = Kind::file;
};

enum class ZipCompression { store, deflate };

// Writes a ZIP archive with the archive library's own writer.
void write_zip(const fs::path& path, const std::vector<ZipMember>& members,
               ZipCompression compression = ZipCompression::deflate);

struct DatEntry {
    std::string name;
    std::string data;
    bool operator==(const DatEntry&) const = default;
};

// A "PS_FS_V1" archive laid out the way a rebuild writes one: data right after the table, every
// later entry at the next multiple of 512.
void write_dat(const fs::path& path, const std::vector<DatEntry>& entries);
std::vector<DatEntry> read_dat(const fs::path& path);

// Every file and folder below root as sorted generic relative paths, folders ending in '/'.
std::vector<std::string> list_tree(const fs::path& root);

// The committed fixture of that name in tests/run/fixtures.
fs::path fixture_path(const std::string& name);

// Lowercase hexadecimal MD5 of a text, computed in one piece.
std::string md5_hex(const std::string& bytes);

// Encodes a plain file into a patch with the password as key.
void encode_patch(const fs::path& plain_path, const fs::path& patch_path,
                  const std::string& password);

// A plan of these paths, as the run makes it, for its sizes and room.
struct SpaceNeedsInputs {
    fs::path patch_file;
    std::span<const std::uint8_t> key;
    const std::vector<PlanEntry>& output_structure;
    fs::path source_dir;
    fs::path target_dir;
    // How many finished outputs may wait for their check while the next is written; the file each
    // of them replaces keeps its space until it is renamed over.
    std::size_t commit_lag = 0;
};

// Sizes and room at once.
std::optional<SpaceNeeds> work_out_space_needs(const SpaceNeedsInputs& inputs);

}  // namespace patch_app::testing
