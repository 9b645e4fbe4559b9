/*
 * Writes a plan's outputs one after another, by copying an unpacked file or rebuilding an archive.
 * produce_outputs walks the plan and hands each entry to OutputProducer, which stages it under a
 * hidden name and passes it to the shared OutputCommits, in plan order, to be checked and renamed.
 * Work begun earlier is picked up from EarlyOutputs by plan index. Failures travel as exceptions,
 * so produce_outputs can settle the outputs still waiting before it lets a failure out.
 */
#include "run/output/output_production.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "run/digests/source_states.hpp"
#include "run/messages/run_messages.hpp"
#include "run/messages/system_reason.hpp"
#include "run/output/output_boundary.hpp"
#include "run/output/output_commits.hpp"
#include "run/output/staged_output.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// Refuses an output whose source was written to after its digest was begun: the bytes the output
// read from it may not be the bytes that were checked. Outputs that read no source pass.
void refuse_changed_source(const PlannedOutput& output, const SourceStates& verified) {
    if (output.entry.rebuilds() && !verified.unchanged(output.source_dat)) {
        fail(failure_of(FailureKind::source_changed, output.filename));
    }
}

RunFailure check_failure(const OutputCheckFailure& check) {
    // A check without an actual digest is reported as a missing output, and the digest then stays
    // an empty string in the failure.
    RunFailure failure =
        failure_of(check.actual_md5 ? FailureKind::output_mismatch : FailureKind::output_missing,
                   check.relative_path);
    failure.expected_md5 = check.expected_md5;
    failure.actual_md5 = check.actual_md5.value_or("");
    return failure;
}

// Renames finished outputs into place; the system's refusal names the file.
template <typename Commit>
std::optional<OutputCheckFailure> place_outputs(Commit&& commit) {
    return as_failure(FailureKind::output_not_placed, {}, commit);
}

// The engine's copy names the system's own reason for a failure, such as a full disk, where the
// library's copy reports a short copy as "Input/output error".
void copy_with_attributes(const fs::path& from, StagedOutput& to) {
    const File source = File::open_for_reading(from);
    // The bytes go to a hidden name first, so without this test a copy onto its own source would
    // go through unnoticed.
    if (same_file(from, to.final_path())) {
        throw fs::filesystem_error("cannot copy a file onto itself", from, to.final_path(),
                                   std::make_error_code(std::errc::file_exists));
    }
    File target = to.take_file();
    copy_range(source, 0, target, 0, source.size());
    // Writing moves the modification time on, so the source's time is set only after the last
    // byte.
    copy_time_and_permissions(source, target);
    target.close();
}

// The output is written under a hidden name; the failure names the file the user looks for.
std::optional<StagedOutput> copy_if_present(const fs::path& from, const PlannedOutput& output,
                                            const OutputBoundary& boundary) {
    return as_failure(
        FailureKind::copy_failed, output.filename,
        [&]() -> std::optional<StagedOutput> {
            // A missing file is no failure at this point: the empty result goes on to the commits.
            // Testing before staging also means no hidden file is created for it.
            if (!fs::exists(from)) {
                return std::nullopt;
            }
            StagedOutput staged = boundary.stage(output.target_file_path);
            copy_with_attributes(from, staged);
            return staged;
        },
        path_to_utf8(output.target_file_path));
}

// The unpacked patch is not what its directory promised, which the outputs begun during
// verification were laid out by.
[[noreturn]] void fail_damaged_patch(std::string detail) {
    RunFailure failure = failure_of(FailureKind::decode_failed);
    failure.detail = std::move(detail);
    fail(std::move(failure));
}

// Writes the plan's outputs in turn under their hidden names; OutputCommits renames them.
class OutputProducer {
  public:
    OutputProducer(const fs::path& temp_dir, std::size_t total_items, OutputCommits& commits,
                   const OutputBoundary& boundary, EarlyOutputs& early, RunReporter& reporter,
                   const std::stop_token& stop, ProgressBand band, const SourceStates& verified)
        : temp_dir_(temp_dir),
          band_(band),
          boundary_(boundary),
          early_(early),
          total_items_(static_cast<double>(total_items)),
          commits_(commits),
          reporter_(reporter),
          stop_(stop),
          verified_(verified) {}

    void produce(const PlannedOutput& output, std::size_t idx) {
        reporter_.update_status(run_status::processing(output.filename));
        // The folder has to exist first: staging opens it to create the hidden file inside.
        as_failure(
            FailureKind::output_folder_failed, output.filename,
            [&] { boundary_.make_folder(output.target_out_dir); },
            shown_folder(output.target_out_dir));
        early_.keep_folder(output.target_out_dir);
        if (output.entry.copies()) {
            finish(copy_if_present(temp_dir_ / output.extracted_file, output, boundary_), output,
                   idx);
        } else if (output.entry.rebuilds()) {
            rebuild(output, idx);
        } else {
            // An entry that neither copies nor rebuilds has no staged file, but its path still
            // takes its turn among the commits.
            commits_.add(std::nullopt, output.relative_path);
            commit_ready();
        }
    }

    // This patch's earlier output stands there already: its file is not touched.
    void leave(const PlannedOutput& output, std::size_t idx) {
        reporter_.update_status(run_status::processing(output.filename));
        // Counts this output as done: with a band from 0.2 with share 0.6 and four outputs, index
        // 1 gives 0.2 + 2/4 * 0.6 = 0.5.
        reporter_.update_progress(band_.start +
                                  static_cast<double>(idx + 1) / total_items_ * band_.share);
    }

  private:
    // Without a replacement folder the output is a plain copy of its source. With one, it is
    // either finished from a rebuild begun early or rebuilt here from the start. Each route checks
    // the source again before the output reaches the commits.
    void rebuild(const PlannedOutput& output, std::size_t idx) {
        const fs::path patch_files_dir = temp_dir_ / output.patch_files_dir;
        const bool replaces = fs::is_directory(patch_files_dir);
        std::optional<EarlyOutput> early = early_.take(idx);
        // patch_replaces is empty when the patch's directory could not be read beforehand; there
        // is then no promise to hold the unpacked folder against.
        if (output.patch_replaces && *output.patch_replaces != replaces) {
            fail_damaged_patch("the patch's folder for " + output.filename +
                               (replaces ? " was not in its directory" : " is missing"));
        }
        if (!replaces) {
            std::optional<StagedOutput> staged =
                early ? std::move(early->staged)
                      : copy_if_present(output.source_dat, output, boundary_);
            // Comes after the last read of the source and before the commits get the output, since
            // from there it may be renamed. A refusal destroys the staged output, which removes
            // its hidden file.
            refuse_changed_source(output, verified_);
            finish(std::move(staged), output, idx);
            return;
        }
        // Maps the rebuild's own 0 to 1 onto this output's slice. With a band from 0.2 with share
        // 0.6 and four outputs, index 1 starts at 0.35 and is 0.15 wide, so half done shows 0.425.
        const double band_start =
            band_.start + static_cast<double>(idx) / total_items_ * band_.share;
        const double band_width = (1.0 / total_items_) * band_.share;
        const ProgressCallback progress = [&](double done) {
            reporter_.update_progress(band_start + band_width * done);
        };
        std::optional<StagedOutput> staged;
        if (early) {
            staged = std::move(early->staged);
        }
        RebuildResult result{false, {}};
        if (early) {
            try {
                result = early->rebuild->finish(patch_files_dir, progress);
            } catch (const ReplacementMismatchError& error) {
                fail_damaged_patch(error.what());
            }
            early->rebuild.reset();  // the source is read no more
        } else {
            // the same patch is damaged whether or not its output was begun early
            if (output.replacement_sizes) {
                // Compared before staging, so a damaged patch is refused without creating a hidden
                // file.
                if (auto mismatch = find_replacement_mismatch(output.source_dat, patch_files_dir,
                                                              output.replacement_sizes)) {
                    fail_damaged_patch(std::move(*mismatch));
                }
            }
            as_failure(
                FailureKind::copy_failed, output.filename,
                [&] { staged.emplace(boundary_.stage(output.target_file_path)); },
                path_to_utf8(output.target_file_path));
            // The rebuild writes through the file it is given, while staged stays here as owner of
            // the hidden name; if a failure unwinds, its destructor removes that file.
            result = rebuild_dat(output.source_dat, staged->take_file(), patch_files_dir, progress);
        }
        if (!result.success) {
            // the rebuild catches everything, the stop among it
            if (stop_.stop_requested()) {
                throw RunStopped{};
            }
            RunFailure failure = failure_of(FailureKind::rebuild_failed, output.filename);
            failure.detail = result.message;
            // the rebuild tells its failure as text alone, the system's words among it
            failure.error = error_code_in_text(result.message);
            failure.path = quoted_path_in(result.message);
            fail(std::move(failure));
        }
        refuse_changed_source(output, verified_);
        commits_.add(std::move(staged), output.relative_path);
        commit_ready();
    }

    // Progress moves only after commit_ready, so a failed check leaves it where it was.
    void finish(std::optional<StagedOutput> staged, const PlannedOutput& output, std::size_t idx) {
        commits_.add(std::move(staged), output.relative_path);
        commit_ready();
        reporter_.update_progress(band_.start +
                                  static_cast<double>(idx + 1) / total_items_ * band_.share);
    }

    void commit_ready() {
        // The failure may belong to an earlier output than the one just added, so its name comes
        // from the check itself.
        if (const auto failure = place_outputs([&] { return commits_.commit_ready(); })) {
            fail(check_failure(*failure));
        }
    }

    // The references, temp_dir_ among them, must outlive the producer. total_items_ is a double so
    // that the progress divisions keep their fractions.
    const fs::path& temp_dir_;
    const ProgressBand band_;
    const OutputBoundary& boundary_;
    EarlyOutputs& early_;
    const double total_items_;
    OutputCommits& commits_;
    RunReporter& reporter_;
    const std::stop_token& stop_;
    const SourceStates& verified_;
};

}  // namespace

void produce_outputs(const RunPlan& plan, const std::vector<ExpectedDigest>& output_checksums,
                     const fs::path& temp_dir, EarlyOutputs& early, RunReporter& reporter,
                     const std::stop_token& stop, ProgressBand band,
                     const std::vector<bool>& already_right, const SourceStates& verified_sources) {
    const OutputBoundary& boundary = early.boundary();
    OutputCommits commits(output_checksums, plan.outputs.size(), stop, &boundary);
    OutputProducer producer(temp_dir, plan.outputs.size(), commits, boundary, early, reporter, stop,
                            band, verified_sources);
    try {
        std::size_t idx = 0;
        for (const PlannedOutput& output : plan.outputs) {
            // already_right may be shorter than the plan, even empty; outputs past its end are
            // produced. idx advances for skipped outputs too, because early work and progress both
            // go by plan index.
            if (idx < already_right.size() && already_right[idx]) {
                producer.leave(output, idx);
            } else {
                producer.produce(output, idx);
            }
            ++idx;
        }
    } catch (const RunStopped&) {
        throw;
    } catch (...) {
        // A stop can surface as some other error, so it is asked for before anything is renamed.
        if (stop.stop_requested()) {
            throw RunStopped{};
        }
        // Outputs finished before the failure still get their check and their place. If one of
        // them fails, its failure replaces the later one; otherwise the original exception goes on
        // unchanged.
        if (const auto earlier = place_outputs([&] { return commits.commit_all(); })) {
            fail(check_failure(*earlier));
        }
        throw;
    }
    if (commits.checks_outputs()) {
        reporter.update_status(run_status::kCheckingOutputs);
    }
    // Settles the outputs still waiting after the last one was written; until this returns without
    // a failure, some may remain under hidden names.
    if (const auto check = place_outputs([&] { return commits.commit_all(); })) {
        fail(check_failure(*check));
    }
}

}  // namespace patch_app
