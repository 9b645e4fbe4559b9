#include "run/apply_patch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/ordered_digests.hpp"
#include "run/output_commits.hpp"
#include "run/output_plan.hpp"
#include "run/patch_archive.hpp"
#include "run/space_needs.hpp"
#include "run/staged_output.hpp"
#include "run/workspace.hpp"

namespace patch_app {
namespace {

constexpr std::size_t kDecodeChunkSize = 1048576;

constexpr double kVerificationShare = 0.2;
constexpr double kDecodingStart = 0.2;
constexpr double kDecodingShare = 0.3;
constexpr double kOutputStart = 0.5;
constexpr double kOutputShare = 0.5;

constexpr const char* kTitleError = "错误";
constexpr const char* kTitleMismatch = "校验失败";
constexpr const char* kTitleDecodeFailed = "解密失败";
constexpr const char* kTitleRebuildFailed = "重打包失败";
constexpr const char* kTitleOutputMismatch = "输出校验失败";
constexpr const char* kTitleUnexpected = "未知错误";
constexpr const char* kTitleSuccess = "成功";

constexpr const char* kStatusFailed = "发生错误";

bool inputs_are_complete(const RunInputs& inputs, RunReporter& reporter) {
    if (inputs.patch_file.empty() || inputs.source_dir.empty() || inputs.target_dir.empty()) {
        reporter.show_error(kTitleError, "请确保已选择补丁文件、源数据目录和目标输出目录！");
        return false;
    }
    if (inputs.password.empty()) {
        reporter.show_error(kTitleError, "请输入解密密码！");
        return false;
    }
    return true;
}

// How often a wait for a digest looks for a stop request.
constexpr std::chrono::milliseconds kStopPoll(50);

bool verify_sources(const std::vector<ExpectedDigest>& checksums,
                    const std::filesystem::path& source_dir, RunReporter& reporter,
                    const std::stop_token& stop) {
    reporter.update_status("正在校验源文件...");
    const std::size_t total = checksums.size();
    std::vector<std::filesystem::path> source_paths;
    for (const ExpectedDigest& expected : checksums) {
        source_paths.push_back(source_dir / path_from_utf8(expected.name));
    }
    // Digests are worked out ahead on every core; each file is still reported in its turn.
    OrderedDigests digests(source_paths, OrderedDigests::default_thread_count(total));
    std::size_t position = 0;
    for (const ExpectedDigest& expected : checksums) {
        const std::string& filename = expected.name;
        if (!std::filesystem::exists(source_paths[position])) {
            reporter.show_error(kTitleError, "源文件不存在: " + filename);
            return false;
        }
        reporter.update_status("正在校验: " + filename);
        // a large archive takes seconds, and a stop must not wait for it
        while (!digests.wait_for(position, kStopPoll)) {
            if (stop.stop_requested()) {
                throw RunStopped{};
            }
        }
        const std::string actual_md5 = digests.get(position).value_or("");
        if (!expected.matches(actual_md5)) {
            reporter.show_error(kTitleMismatch, "源文件 " + filename + " MD5校验不匹配！\n期望: " +
                                                    expected.md5 + "\n实际: " + actual_md5);
            return false;
        }
        reporter.update_progress(static_cast<double>(position + 1) / static_cast<double>(total) *
                                 kVerificationShare);
        ++position;
    }
    return true;
}

// What ends a run while it writes the output, for the message box.
struct OutputFailure {
    std::string title;
    std::string message;
    bool sets_failed_status;
};

OutputFailure check_failure(const OutputCheckFailure& failure) {
    if (!failure.actual_md5) {
        return {kTitleOutputMismatch,
                "输出文件 " + failure.relative_path + " 未生成！\n期望: " + failure.expected_md5,
                true};
    }
    return {kTitleOutputMismatch,
            "输出文件 " + failure.relative_path + " MD5校验不匹配！\n期望: " +
                failure.expected_md5 + "\n实际: " + *failure.actual_md5,
            true};
}

// The engine's copy names the system's own reason for a failure, such as a full disk, where the
// library's copy reports a short copy as "Input/output error".
void copy_with_attributes(const std::filesystem::path& from, const StagedOutput& to) {
    const File source = File::open_for_reading(from);
    if (same_file(from, to.final_path())) {
        throw std::filesystem::filesystem_error("cannot copy a file onto itself", from,
                                                to.final_path(),
                                                std::make_error_code(std::errc::file_exists));
    }
    File target = File::create_for_writing(to.partial_path());
    copy_range(source, 0, target, 0, source.size());
    target.close();
    std::filesystem::last_write_time(to.partial_path(), std::filesystem::last_write_time(from));
    std::filesystem::permissions(to.partial_path(), std::filesystem::status(from).permissions());
}

std::optional<StagedOutput> copy_if_present(const std::filesystem::path& from,
                                            const std::filesystem::path& target_file_path) {
    if (!std::filesystem::exists(from)) {
        return std::nullopt;
    }
    StagedOutput staged(target_file_path);
    copy_with_attributes(from, staged);
    return staged;
}

class OutputProducer {
  public:
    OutputProducer(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                   const std::filesystem::path& temp_dir, std::size_t total_items,
                   OutputCommits& commits, RunReporter& reporter)
        : source_dir_(source_dir),
          target_dir_(target_dir),
          temp_dir_(temp_dir),
          total_items_(static_cast<double>(total_items)),
          commits_(commits),
          reporter_(reporter) {}

    // The failure that ends the run, if any; it is not reported yet.
    std::optional<OutputFailure> produce(const PlanEntry& planned, std::size_t idx) {
        const std::string& filename = planned.filename;
        reporter_.update_status("正在处理: " + filename);
        const PlannedOutput output = plan_output(planned, source_dir_, target_dir_, temp_dir_);
        std::filesystem::create_directories(output.target_out_dir);

        if (output.entry.copies()) {
            return finish(copy_if_present(output.extracted_file, output.target_file_path), output,
                          idx);
        }
        if (output.entry.rebuilds()) {
            return rebuild(filename, output, idx);
        }
        commits_.add(std::nullopt, output.relative_path);
        return commit_ready();
    }

  private:
    std::optional<OutputFailure> rebuild(const std::string& filename, const PlannedOutput& output,
                                         std::size_t idx) {
        if (!std::filesystem::is_directory(output.patch_files_dir)) {
            return finish(copy_if_present(output.source_dat, output.target_file_path), output, idx);
        }
        const double band_start =
            kOutputStart + static_cast<double>(idx) / total_items_ * kOutputShare;
        const double band_width = (1.0 / total_items_) * kOutputShare;
        StagedOutput staged(output.target_file_path);
        const RebuildResult result = rebuild_dat(
            output.source_dat, staged.partial_path(), output.patch_files_dir,
            [&](double done) { reporter_.update_progress(band_start + band_width * done); });
        if (!result.success) {
            return OutputFailure{kTitleRebuildFailed,
                                 "处理 " + filename + " 时发生错误: " + result.message, false};
        }
        commits_.add(std::move(staged), output.relative_path);
        return commit_ready();
    }

    std::optional<OutputFailure> finish(std::optional<StagedOutput> staged,
                                        const PlannedOutput& output, std::size_t idx) {
        commits_.add(std::move(staged), output.relative_path);
        if (auto failure = commit_ready()) {
            return failure;
        }
        reporter_.update_progress(kOutputStart +
                                  static_cast<double>(idx + 1) / total_items_ * kOutputShare);
        return std::nullopt;
    }

    std::optional<OutputFailure> commit_ready() {
        if (const auto failure = commits_.commit_ready()) {
            return check_failure(*failure);
        }
        return std::nullopt;
    }

    const std::filesystem::path& source_dir_;
    const std::filesystem::path& target_dir_;
    const std::filesystem::path& temp_dir_;
    const double total_items_;
    OutputCommits& commits_;
    RunReporter& reporter_;
};

void report_failure(const OutputFailure& failure, RunReporter& reporter) {
    reporter.show_error(failure.title, failure.message);
    if (failure.sets_failed_status) {
        reporter.update_status(kStatusFailed);
    }
}

// Writes every output; true when all of them are in place. Outputs that wait for their check
// when a later one fails are renamed into place first, or fail their own check, just as they
// would have one after another. A stop renames none of them: it waits for no check.
bool produce_outputs_in_turn(const std::vector<PlanEntry>& output_structure,
                             const std::vector<ExpectedDigest>& output_checksums,
                             const std::filesystem::path& source_dir,
                             const std::filesystem::path& target_dir,
                             const std::filesystem::path& temp_dir, RunReporter& reporter,
                             const std::stop_token& stop) {
    OutputCommits commits(output_checksums, output_structure.size(), stop);
    OutputProducer producer(source_dir, target_dir, temp_dir, output_structure.size(), commits,
                            reporter);
    std::optional<OutputFailure> failure;
    try {
        std::size_t idx = 0;
        for (const PlanEntry& planned : output_structure) {
            failure = producer.produce(planned, idx);
            if (failure) {
                break;
            }
            ++idx;
        }
    } catch (...) {
        if (stop.stop_requested()) {
            throw;
        }
        if (const auto earlier = commits.commit_all()) {
            report_failure(check_failure(*earlier), reporter);
            return false;
        }
        throw;
    }
    if (!failure && commits.checks_outputs()) {
        reporter.update_status("正在校验输出文件...");
    }
    if (const auto check = commits.commit_all()) {
        failure = check_failure(*check);
    }
    if (failure) {
        report_failure(*failure, reporter);
        return false;
    }
    return true;
}

bool produce_outputs(const std::vector<PlanEntry>& output_structure,
                     const std::vector<ExpectedDigest>& output_checksums,
                     const std::filesystem::path& source_dir,
                     const std::filesystem::path& target_dir, const std::filesystem::path& temp_dir,
                     RunReporter& reporter, const std::stop_token& stop) {
    return produce_outputs_in_turn(output_structure, output_checksums, source_dir, target_dir,
                                   temp_dir, reporter, stop);
}

// Refuses the run before anything is written when the temporary location or the output folder
// lacks the room for it; true when the run may go on.
bool has_room(const RunInputs& inputs, std::span<const std::uint8_t> key,
              const std::vector<PlanEntry>& output_structure,
              const std::vector<ExpectedDigest>& output_checksums, RunReporter& reporter) {
    std::error_code no_temp;
    const std::filesystem::path temp_location = std::filesystem::temp_directory_path(no_temp);
    if (no_temp) {
        return true;  // the workspace cannot be made either, and says why
    }
    const std::filesystem::path target_dir = path_from_utf8(inputs.target_dir);
    const auto needs =
        work_out_space_needs({path_from_utf8(inputs.patch_file), key, output_structure,
                              path_from_utf8(inputs.source_dir), target_dir,
                              OutputCommits::lag(output_checksums, output_structure.size())});
    if (!needs) {
        return true;
    }
    if (const auto shortage = describe_space_shortage(*needs, temp_location, target_dir)) {
        reporter.show_error(kTitleError, *shortage);
        reporter.update_status(kStatusFailed);
        return false;
    }
    return true;
}

void run_patch(const RunInputs& inputs, const PatchConfig& config, RunReporter& reporter,
               const std::stop_token& stop) {
    if (!inputs_are_complete(inputs, reporter)) {
        return;
    }
    // The plan comes with the patch: nothing it names may land outside the output folder.
    if (const auto invalid = find_invalid_output_path(config.output_structure)) {
        reporter.show_error(kTitleError, "补丁配置中的输出路径无效: " + *invalid);
        reporter.update_status(kStatusFailed);
        return;
    }
    const std::filesystem::path patch_file = path_from_utf8(inputs.patch_file);
    const std::filesystem::path source_dir = path_from_utf8(inputs.source_dir);
    const std::filesystem::path target_dir = path_from_utf8(inputs.target_dir);
    const std::span<const std::uint8_t> key(
        reinterpret_cast<const std::uint8_t*>(inputs.password.data()), inputs.password.size());

    if (!verify_sources(config.checksums, source_dir, reporter, stop)) {
        return;
    }
    // What killed runs left, decoded patches among it, would take room that this run needs.
    std::error_code no_temp;
    reclaim_abandoned_workspaces(std::filesystem::temp_directory_path(no_temp));
    if (!has_room(inputs, key, config.output_structure, config.output_checksums, reporter)) {
        return;
    }

    reporter.update_status("正在解密补丁文件...");
    const RunWorkspace workspace;
    xor_stream(patch_file, workspace.temp_zip_path(), key, kDecodeChunkSize, [&](double done) {
        reporter.update_progress(kDecodingStart + kDecodingShare * done);
    });

    reporter.update_status("正在提取补丁文件...");
    try {
        extract_patch_archive(workspace.temp_zip_path(), workspace.temp_dir(), stop);
    } catch (const UnreadableArchiveError&) {
        reporter.show_error(kTitleDecodeFailed,
                            "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。");
        reporter.update_status(kStatusFailed);
        return;
    }

    if (!produce_outputs(config.output_structure, config.output_checksums, source_dir, target_dir,
                         workspace.temp_dir(), reporter, stop)) {
        return;
    }

    reporter.update_progress(1.0);
    reporter.show_info(kTitleSuccess, "补丁应用成功！");
    reporter.update_status("就绪");
}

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
    // a failure that the stop itself caused is no failure to show
    void show_error(const std::string& title, const std::string& message) override {
        stop_here();
        reporter_.show_error(title, message);
    }
    void show_info(const std::string& title, const std::string& message) override {
        stop_here();
        reporter_.show_info(title, message);
    }
    void finish_run() override { reporter_.finish_run(); }

  private:
    void stop_here() const {
        if (stop_.stop_requested()) {
            throw RunStopped{};
        }
    }

    RunReporter& reporter_;
    std::stop_token stop_;
};

void report_unexpected_error(RunReporter& reporter, const std::string& error_text) noexcept {
    try {
        reporter.show_error(kTitleUnexpected, "应用补丁时发生错误:\n" + error_text);
        reporter.update_status(kStatusFailed);
    } catch (...) {
        // Nothing is left to tell the failure with.
    }
}

}  // namespace

RunOutcome apply_patch_process(RunInputs inputs, PatchConfig config, RunReporter& reporter,
                               std::stop_token stop) noexcept {
    try {
        // The workspace lives inside, so it is gone before the run's last act.
        StoppableReporter stoppable(reporter, stop);
        run_patch(inputs, config, stoppable, stop);
    } catch (const RunStopped&) {
        try {
            reporter.update_status("已停止");
        } catch (...) {
            // the run is over either way
        }
    } catch (const std::exception& error) {
        report_unexpected_error(reporter, error.what());
    } catch (...) {
        report_unexpected_error(reporter, "unknown error");
    }
    try {
        reporter.finish_run();
    } catch (...) {
        // The run is over either way.
    }
    return {};
}

}  // namespace patch_app
