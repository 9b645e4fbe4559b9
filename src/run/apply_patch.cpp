#include "run/apply_patch.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/digests/ordered_digests.hpp"
#include "run/digests/source_states.hpp"
#include "run/messages/run_messages.hpp"
#include "run/messages/system_reason.hpp"
#include "run/output/early_outputs.hpp"
#include "run/output/existing_outputs.hpp"
#include "run/output/output_boundary.hpp"
#include "run/output/output_commits.hpp"
#include "run/output/output_plan.hpp"
#include "run/output/output_production.hpp"
#include "run/output/space_needs.hpp"
#include "run/output/staged_output.hpp"
#include "run/patch/patch_archive.hpp"
#include "run/patch/workspace.hpp"
#include "run/run_plan.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDecodeChunkSize = 1048576;

constexpr double kVerificationShare = 0.2;
constexpr double kDecodingStart = 0.2;
constexpr double kDecodingShare = 0.3;
constexpr double kOutputStart = 0.5;
constexpr double kOutputShare = 0.5;

// How often a wait for a digest looks for a stop request.
constexpr std::chrono::milliseconds kStopPoll(50);

void check_inputs(const RunInputs& inputs, const PatchConfig& config) {
    if (inputs.patch_file.empty() || inputs.source_dir.empty() || inputs.target_dir.empty()) {
        fail(failure_of(FailureKind::fields_empty));
    }
    if (inputs.password.empty()) {
        fail(failure_of(FailureKind::password_empty));
    }
    if (config.load_error) {
        RunFailure failure = failure_of(FailureKind::config_unreadable, kConfigFileName);
        failure.detail = *config.load_error;
        fail(std::move(failure));
    }
}

// Whether a source's digest is the one the configuration expects of the output of the same name:
// the patched file put where the original belongs. The last entry for a name counts, as in the
// output checks.
bool is_patched_output(const std::string& source_name, const std::string& actual_md5,
                       const std::vector<ExpectedDigest>& output_checksums) {
    const std::string name = normal_relative_path(source_name);
    for (auto expected = output_checksums.rbegin(); expected != output_checksums.rend();
         ++expected) {
        if (normal_relative_path(expected->name) == name) {
            return expected->matches(actual_md5);
        }
    }
    return false;
}

// For a patch made for several editions: which they are, and which other listed files have the
// mismatched file's digest.
void add_edition_facts(RunFailure& failure, const PatchConfig& config,
                       const std::stop_token& stop) {
    const std::size_t count = edition_count(config);
    if (count < 2) {
        return;
    }
    for (std::size_t edition = 0; edition < count; ++edition) {
        failure.editions.push_back(edition_name(config, edition));
    }
    for (const OtherNameMatch& match :
         matches_under_other_names(config, failure.file, failure.actual_md5, stop)) {
        std::vector<std::string> names;
        for (const std::size_t edition : match.editions) {
            if (!config.editions.empty()) {
                names.push_back(edition_name(config, edition));
            }
        }
        std::string shown = match.source_name;
        for (const std::string& name : names) {
            shown += (&name == &names.front() ? "（" : "、") + name;
        }
        failure.matched_as.push_back(names.empty() ? shown : shown + "）");
    }
}

// Reads every listed source in its turn, refusing the first that is missing or differs; gives
// their digests in the plan's order, and records in verified each source as it was before its
// digest was begun.
std::vector<std::string> verify_sources(const RunPlan& plan, const PatchConfig& config,
                                        EarlyOutputs& early, RunReporter& reporter,
                                        const std::stop_token& stop, SourceStates& verified) {
    const std::size_t total = plan.sources.size();
    // Digests are worked out ahead on every core; each file is still reported in its turn.
    OrderedDigests digests(OrderedDigests::default_thread_count(total));
    for (std::size_t j = 0; j < total; ++j) {
        verified.record(plan.sources[j].path);
        digests.add(plan.sources[j].path, early.reader_for(j));
    }
    std::vector<std::string> actual_md5s;
    std::size_t position = 0;
    for (const PlannedSource& source : plan.sources) {
        const ExpectedDigest& expected = *source.expected;
        const fs::file_status status = fs::status(source.path);
        if (!fs::exists(status)) {
            RunFailure failure = failure_of(FailureKind::source_missing, expected.name);
            failure.folder = shown_folder(plan.source_dir);
            fail(std::move(failure));
        }
        // a folder is no data file either; a pipe or device could block the digest
        if (!fs::is_regular_file(status)) {
            fail(failure_of(FailureKind::source_not_file, expected.name));
        }
        reporter.update_status(run_status::verifying(expected.name));
        // a large archive takes seconds, and a stop must not wait for it
        while (!digests.wait_for(position, kStopPoll)) {
            if (stop.stop_requested()) {
                throw RunStopped{};
            }
        }
        const std::string actual_md5 =
            as_failure(FailureKind::source_unreadable, expected.name,
                       [&] { return digests.get(position).value_or(""); });
        if (!expected.matches(actual_md5)) {
            RunFailure failure = failure_of(FailureKind::source_mismatch, expected.name);
            failure.expected_md5 = expected.md5;
            failure.actual_md5 = actual_md5;
            failure.already_patched =
                is_patched_output(expected.name, actual_md5, config.output_checksums);
            add_edition_facts(failure, config, stop);
            if (stop.stop_requested()) {
                throw RunStopped{};
            }
            fail(std::move(failure));
        }
        actual_md5s.push_back(actual_md5);
        reporter.update_progress(static_cast<double>(position + 1) / static_cast<double>(total) *
                                 kVerificationShare);
        ++position;
    }
    return actual_md5s;
}

// The name of the edition every source belongs to; "" where the editions have no names or the
// sources belong to none alike.
std::string edition_of(const PatchConfig& config, const std::vector<std::string>& actual_md5s) {
    const auto edition = matching_edition(config, actual_md5s);
    return edition ? edition_name(config, *edition) : std::string();
}

// A plan that writes nothing because no configuration was found is refused as that, not as the
// patch author's mistake.
void refuse_plan_without_outputs(const RunPlan& plan, const PatchConfig& config) {
    try {
        refuse_plan_without_outputs(plan);
    } catch (const RunError& error) {
        if (!config.found && error.failure().kind == FailureKind::nothing_planned) {
            fail(failure_of(FailureKind::config_missing, kConfigFileName));
        }
        throw;
    }
}

// Where the workspace goes; empty when there is no such place, and the workspace, which cannot be
// made either, says why.
fs::path temp_location() {
    return workspace_location();
}

// Refuses the run before any output takes its place when the temporary location or the output
// folder lacks the room for what is still to be written; the disk may have filled meanwhile.
void check_room(const RunPlan& plan, std::size_t commit_lag, const EarlyOutputs& early,
                const fs::path& temp_location, const std::vector<bool>& left_as_is) {
    if (temp_location.empty()) {
        return;
    }
    auto needs = space_needs(plan, commit_lag, early.held(), left_as_is);
    if (!needs) {
        return;
    }
    needs->output_bytes -= std::min(needs->output_bytes, early.bytes_held());
    auto shortfalls = find_room_shortfalls(*needs, temp_location, plan.target_dir);
    if (!shortfalls.empty()) {
        RunFailure failure = failure_of(FailureKind::no_room, path_to_utf8(plan.target_dir));
        failure.shortfalls = std::move(shortfalls);
        fail(std::move(failure));
    }
}

// Thrown when the user keeps the files that the run would replace: the run ends as stopped.
struct RunDeclined {};

// This patch's earlier outputs are left as they are, and the run begun early on them dropped; the
// user is asked about every other file that the outputs would replace.
ExistingOutputs look_at_existing_outputs(const RunPlan& plan, const PatchConfig& config,
                                         const std::vector<std::string>& actual_md5s,
                                         EarlyOutputs& early, RunReporter& reporter,
                                         const std::stop_token& stop) {
    if (!any_output_exists(plan)) {
        return {};
    }
    reporter.update_status(run_status::kLookingAtOutputFolder);
    ExistingOutputs existing = find_existing_outputs(plan, config.output_checksums,
                                                     matching_edition(config, actual_md5s), stop);
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        if (existing.skips(k)) {
            early.take(k);  // its hidden file goes with it
        }
    }
    return existing;
}

void ask_before_replacing(const RunPlan& plan, const ExistingOutputs& existing,
                          RunReporter& reporter) {
    if (existing.users_files.empty()) {
        return;
    }
    const ReplaceAnswer answer = reporter.confirm_replace(
        existing.users_files.size(), existing.users_files, shown_folder(plan.target_dir));
    if (answer != ReplaceAnswer::replace) {
        reporter.update_status(run_status::kReplaceDeclined);
        throw RunDeclined{};
    }
}

void decode_patch(const RunPlan& plan, std::span<const std::uint8_t> key, RunWorkspace& workspace,
                  const ProgressCallback& progress) {
    // a patch that is missing or cannot be read is told apart from the workspace's failures
    const std::string patch_name = path_to_utf8(plan.patch_file);
    as_failure(FailureKind::patch_unreadable, patch_name, [&] {
        try {
            File::open_for_reading(plan.patch_file).close();
        } catch (const std::system_error& error) {
            if (error.code() == FileIoError::not_a_file) {
                fail(failure_of(FailureKind::patch_not_file, patch_name));
            }
            throw;
        }
    });
    // through the file the workspace made: no one else's file is ever written
    xor_stream(plan.patch_file, workspace.zip_file(), key, kDecodeChunkSize, progress);
}

void extract_patch(const RunWorkspace& workspace, const std::stop_token& stop) {
    try {
        extract_patch_archive(workspace.temp_zip_path(), workspace.members(), stop);
    } catch (const UnreadableArchiveError&) {
        fail(failure_of(FailureKind::decode_failed));
    } catch (const UnsupportedMemberError& error) {
        RunFailure failure = failure_of(FailureKind::unsupported_member);
        failure.detail = error.what();
        fail(std::move(failure));
    } catch (const std::system_error&) {
        throw;  // the workspace's disk, not the patch
    } catch (const std::runtime_error& error) {
        RunFailure failure = failure_of(FailureKind::damaged_member);
        failure.detail = error.what();
        fail(std::move(failure));
    }
}

// The run's steps in their order, each shown when it happens. An output that a listed source
// alone makes, or begins, is written while verification reads that source, so that each source is
// read from the disk once; its turn finishes it.
void run_patch(const RunInputs& inputs, const PatchConfig& config, RunReporter& reporter,
               const std::stop_token& stop) {
    check_inputs(inputs, config);
    const std::span<const std::uint8_t> key(
        reinterpret_cast<const std::uint8_t*>(inputs.password.data()), inputs.password.size());
    const RunPlan plan = plan_run(inputs, config, key);
    const std::size_t commit_lag = OutputCommits::lag(config.output_checksums, plan.outputs.size());

    reporter.update_status(run_status::kVerifying);
    const fs::path temp = temp_location();
    if (!temp.empty()) {
        // What killed runs left, decoded patches among it, would take room that this run needs.
        reclaim_abandoned_workspaces(temp);
    }
    EarlyOutputs early(plan, commit_lag, temp);
    SourceStates verified;
    const std::vector<std::string> actual_md5s =
        verify_sources(plan, config, early, reporter, stop, verified);
    const std::string edition = edition_of(config, actual_md5s);
    if (!edition.empty()) {
        reporter.update_status(run_status::edition_found(edition));
    }
    refuse_plan_without_outputs(plan, config);
    early.drop_failed();
    // Before any output takes its place, and before minutes of decoding: what verification began
    // early is only hidden files.
    const ExistingOutputs existing =
        look_at_existing_outputs(plan, config, actual_md5s, early, reporter, stop);
    check_room(plan, commit_lag, early, temp, existing.already_right);
    // A patch whose directory the key does not open fails while decoding, as it always has,
    // rather than ask about files it will never replace; should it decode after all, the question
    // comes once it is unpacked.
    const bool patch_opens = plan.temp_bytes.has_value();
    if (patch_opens) {
        ask_before_replacing(plan, existing, reporter);
    }

    reporter.update_status(run_status::kDecoding);
    RunWorkspace workspace(temp);
    decode_patch(plan, key, workspace, [&](double done) {
        reporter.update_progress(kDecodingStart + kDecodingShare * done);
    });

    reporter.update_status(run_status::kExtracting);
    extract_patch(workspace, stop);
    if (!patch_opens) {
        ask_before_replacing(plan, existing, reporter);
    }

    produce_outputs(plan, config.output_checksums, workspace.temp_dir(), early, reporter, stop,
                    {kOutputStart, kOutputShare}, existing.already_right, verified);

    reporter.update_progress(1.0);
    report_success(reporter, shown_folder(plan.target_dir));
}

// Every chunk reports its progress and every file its status, so a stop requested meanwhile ends
// the run at the next one, unwinding through what cleans up.
class StoppableReporter final : public RunReporter {
  public:
    StoppableReporter(RunReporter& reporter, std::stop_token stop)
        : reporter_(reporter), stop_(std::move(stop)) {}

    void update_status(const std::string& text) override {
        stop_here();
        reporter_.update_status(text);
    }
    void update_progress(double fraction) override {
        stop_here();
        reporter_.update_progress(fraction);
    }
    void show_error(const std::string& title, const std::string& message) override {
        stop_here();
        reporter_.show_error(title, message);
    }
    void show_info(const std::string& title, const std::string& message) override {
        stop_here();
        reporter_.show_info(title, message);
    }
    void show_failure(const std::string& title, const std::string& message,
                      const FailureNotes& notes) override {
        stop_here();
        reporter_.show_failure(title, message, notes);
    }
    void show_success(const std::string& title, const std::string& message,
                      const std::string& note) override {
        stop_here();
        reporter_.show_success(title, message, note);
    }
    void show_success_notes(const std::string& title, const std::string& message,
                            const SuccessNotes& notes) override {
        stop_here();
        reporter_.show_success_notes(title, message, notes);
    }
    void finish_run() override { reporter_.finish_run(); }
    ReplaceAnswer confirm_replace(std::size_t count, const std::vector<std::string>& names,
                                  const std::string& folder) override {
        stop_here();
        const ReplaceAnswer answer = reporter_.confirm_replace(count, names, folder);
        stop_here();  // a stop while the question was open wins over its answer
        return answer;
    }

  private:
    void stop_here() const {
        if (stop_.stop_requested()) {
            throw RunStopped{};
        }
    }

    RunReporter& reporter_;
    std::stop_token stop_;
};

// The masked field hides a space that a paste brought along.
bool has_edge_space(const std::string& password) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return !password.empty() && (space(password.front()) || space(password.back()));
}

RunOutcome failed(RunFailure failure) {
    return {RunOutcome::Result::failed, std::move(failure)};
}

// The run to its end; the workspace, living inside, is gone before the run's last act.
// declined: the user kept the files the run would replace, which the status says already.
RunOutcome run_to_end(const RunInputs& inputs, const PatchConfig& config, RunReporter& reporter,
                      const std::stop_token& stop, bool& declined) {
    try {
        run_patch(inputs, config, reporter, stop);
        return {RunOutcome::Result::succeeded, std::nullopt};
    } catch (const RunStopped&) {
        return {RunOutcome::Result::stopped, std::nullopt};
    } catch (const RunDeclined&) {
        declined = true;
        return {RunOutcome::Result::stopped, std::nullopt};
    } catch (const RunError& error) {
        return failed(error.failure());
    } catch (const std::exception& error) {
        RunFailure failure = failure_of(FailureKind::unexpected);
        take_error(failure, error);
        return failed(std::move(failure));
    } catch (...) {
        RunFailure failure = failure_of(FailureKind::unexpected);
        failure.detail = "unknown error";
        return failed(std::move(failure));
    }
}

}  // namespace

RunOutcome apply_patch_process(RunInputs inputs, PatchConfig config, RunReporter& reporter,
                               std::stop_token stop) noexcept {
    RunOutcome outcome{RunOutcome::Result::failed, std::nullopt};
    try {
        StoppableReporter stoppable(reporter, stop);
        bool declined = false;
        outcome = run_to_end(inputs, config, stoppable, stop, declined);
        if (outcome.failed() && outcome.failure->kind == FailureKind::decode_failed) {
            outcome.failure->password_edge_space = has_edge_space(inputs.password);
        }
        if (outcome.failed()) {
            try {
                report_failure(stoppable, *outcome.failure,
                               {inputs.patch_file, inputs.source_dir, inputs.target_dir});
            } catch (const RunStopped&) {
                // a failure that the stop itself caused is no failure to show
                outcome = {RunOutcome::Result::stopped, std::nullopt};
            }
        }
        if (outcome.stopped() && !declined) {
            reporter.update_status(run_status::kStopped);
        }
    } catch (...) {
        // Nothing is left to tell the outcome with.
    }
    try {
        reporter.finish_run();
    } catch (...) {
        // The run is over either way.
    }
    return outcome;
}

}  // namespace patch_app
