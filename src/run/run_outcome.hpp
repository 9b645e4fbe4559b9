#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace patch_app {

// Every way a run can fail that a user may meet. The texts each one shows are formed in
// run_messages.cpp.
enum class FailureKind {
    fields_empty,            // patch file, source folder or output folder left empty
    password_empty,          // no password typed
    config_unreadable,       // the configuration exists but cannot be read
    config_missing,          // there is no configuration, so the plan writes nothing
    nothing_planned,         // the plan writes no file at all
    invalid_plan_path,       // a plan entry reaches outside the output folder
    duplicate_output,        // two plan entries write one file
    output_is_source,        // the output folder is, or holds, the source folder
    output_inside_source,    // the output folder lies inside the source folder
    output_through_link,     // a link in the output folder leads out of it or into the source
    unsafe_default,          // a configured default path that may not be used as it stands
    output_replaces_source,  // an output's final place is a file the run reads
    invalid_source_name,     // a "checksums" name reaching outside the source folder
    source_missing,          // a listed source file is not there
    source_not_file,         // a listed source is a pipe, a device or the like
    source_unreadable,       // a listed source cannot be read
    source_mismatch,         // a listed source has another digest
    source_changed,          // a source was written to while the run read it
    no_room,                 // the temporary location or the output folder lacks the room
    patch_unreadable,        // the patch file missing or unreadable
    patch_not_file,          // the patch file is a pipe, a device or the like
    decode_failed,           // the decoded patch is no readable ZIP archive
    unsupported_member,      // an encrypted member or an unsupported compression method
    damaged_member,          // a member's compressed data is corrupt
    output_folder_failed,    // a folder in the output folder cannot be made
    output_folder_busy,      // another run is writing into the output folder
    copy_failed,             // an output copy cannot be written
    rebuild_failed,          // an archive cannot be rebuilt
    output_not_placed,       // a finished output cannot be renamed over its final name
    output_mismatch,         // a written output has another digest than the plan expects
    output_missing,          // an output the plan checks was never written
    unexpected,              // anything else
};

// A folder whose disk lacks the room a run needs; where the temporary folder and the output
// folder share one disk, both are named.
struct RoomShortfall {
    std::string temp_folder;    // empty when only the output folder falls short
    std::string output_folder;  // empty when only the temporary folder does
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool operator==(const RoomShortfall&) const = default;
};

// One failure with its facts; which facts are set depends on the kind.
struct RunFailure {
    FailureKind kind = FailureKind::unexpected;
    std::string file;          // as the configuration or the user wrote it
    std::string expected_md5;  // digest failures
    std::string actual_md5;
    std::error_code error;  // the system's reason, where one is known
    std::string detail;     // the reason as text: an error's own text, a rebuild's message
    std::vector<RoomShortfall> shortfalls;  // no_room
    std::string path;                       // the full path the system refused, where known
    std::string folder;                     // source_missing: the source folder searched
    bool already_patched = false;  // source_mismatch: the digest is that of the patched output
    // decode_failed: the password typed begins or ends with white space, as a paste may leave it
    bool password_edge_space = false;
    // source_mismatch, for a patch of several editions: their names in order ("" where unnamed),
    // and the other listed files whose digest in some edition this file has, each as
    // "name（editions）" or "name"
    std::vector<std::string> editions;
    std::vector<std::string> matched_as;
};

// How a failure travels inside the run: thrown, and caught once where the run ends.
class RunError : public std::runtime_error {
  public:
    explicit RunError(RunFailure failure)
        : std::runtime_error(failure.detail), failure_(std::move(failure)) {}
    const RunFailure& failure() const noexcept { return failure_; }

  private:
    RunFailure failure_;
};

// Thrown once a stop is requested, wherever the run notices it. Not a std::exception, so that
// nothing on the way mistakes it for a failure.
struct RunStopped {};

struct RunOutcome {
    enum class Result { succeeded, stopped, failed };
    Result result = Result::failed;
    std::optional<RunFailure> failure;  // set when failed

    bool succeeded() const noexcept { return result == Result::succeeded; }
    bool stopped() const noexcept { return result == Result::stopped; }
    bool failed() const noexcept { return result == Result::failed; }
};

[[noreturn]] void fail(RunFailure failure);

RunFailure failure_of(FailureKind kind, std::string file = {});

// A folder as a reader should see it: whole, without "." or ".." steps.
std::string shown_folder(const std::filesystem::path& folder);

// The error's facts: its text, and where it has them its code and the path it names.
void take_error(RunFailure& failure, const std::exception& error);

// Runs one step whose failures are foreseeable and names them, with shown as the path they
// concern when given; a stop, or a failure already named, passes on as it is.
template <typename Step>
decltype(auto) as_failure(FailureKind kind, const std::string& file, Step&& step,
                          const std::string& shown = {}) {
    try {
        return step();
    } catch (const RunError&) {
        throw;
    } catch (const std::exception& error) {
        RunFailure failure = failure_of(kind, file);
        take_error(failure, error);
        if (!shown.empty()) {
            failure.path = shown;
        }
        fail(std::move(failure));
    }
}

}  // namespace patch_app
