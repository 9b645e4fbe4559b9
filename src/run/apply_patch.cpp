#include "run/apply_patch.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/ordered_digests.hpp"
#include "run/output_plan.hpp"
#include "run/patch_archive.hpp"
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
constexpr const char* kTitleUnexpected = "未知错误";
constexpr const char* kTitleSuccess = "成功";

constexpr const char* kStatusFailed = "发生错误";

Config object_member(const Config& config, const char* key) {
    if (config.is_object()) {
        const auto found = config.find(key);
        if (found != config.end() && found->is_object()) {
            return *found;
        }
    }
    return Config::object();
}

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

bool verify_sources(const Config& checksums, const std::filesystem::path& source_dir,
                    RunReporter& reporter) {
    reporter.update_status("正在校验源文件...");
    const std::size_t total = checksums.size();
    std::vector<std::filesystem::path> source_paths;
    for (const auto& [filename, expected] : checksums.items()) {
        source_paths.push_back(source_dir / path_from_utf8(filename));
    }
    // Digests are worked out ahead on every core; each file is still reported in its turn.
    OrderedDigests digests(source_paths, OrderedDigests::default_thread_count(total));
    std::size_t position = 0;
    for (const auto& [filename, expected] : checksums.items()) {
        if (!std::filesystem::exists(source_paths[position])) {
            reporter.show_error(kTitleError, "源文件不存在: " + filename);
            return false;
        }
        reporter.update_status("正在校验: " + filename);
        const std::string actual_md5 = digests.get(position).value_or("");
        // A digest that is not text can match nothing; it is shown as written.
        const std::string expected_md5 =
            expected.is_string() ? expected.get<std::string>() : expected.dump();
        if (!expected.is_string() || actual_md5 != expected_md5) {
            reporter.show_error(kTitleMismatch, "源文件 " + filename + " MD5校验不匹配！\n期望: " +
                                                    expected_md5 + "\n实际: " + actual_md5);
            return false;
        }
        reporter.update_progress(static_cast<double>(position + 1) / static_cast<double>(total) *
                                 kVerificationShare);
        ++position;
    }
    return true;
}

// The engine's copy names the system's own reason for a failure, such as a full disk, where the
// library's copy reports a short copy as "Input/output error".
void copy_with_attributes(const std::filesystem::path& from, const std::filesystem::path& to) {
    const File source = File::open_for_reading(from);
    std::error_code not_there;
    if (std::filesystem::equivalent(from, to, not_there)) {
        throw std::filesystem::filesystem_error("cannot copy a file onto itself", from, to,
                                                std::make_error_code(std::errc::file_exists));
    }
    File target = File::create_for_writing(to);
    copy_range(source, 0, target, 0, source.size());
    target.close();
    std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
    std::filesystem::permissions(to, std::filesystem::status(from).permissions());
}

class OutputProducer {
  public:
    OutputProducer(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                   const std::filesystem::path& temp_dir, std::size_t total_items,
                   RunReporter& reporter)
        : source_dir_(source_dir),
          target_dir_(target_dir),
          temp_dir_(temp_dir),
          total_items_(static_cast<double>(total_items)),
          reporter_(reporter) {}

    // False when the run has to end, the failure already reported.
    bool produce(const std::string& filename, const Config& value, std::size_t idx) {
        reporter_.update_status("正在处理: " + filename);
        const OutputEntry entry = interpret_output_entry(filename, value);
        const std::filesystem::path target_out_dir = target_dir_ / path_from_utf8(entry.sub_dir);
        std::filesystem::create_directories(target_out_dir);
        const std::filesystem::path target_file_path = target_out_dir / path_from_utf8(filename);

        if (entry.process_type == "copy") {
            const std::filesystem::path extracted_file = temp_dir_ / path_from_utf8(filename);
            if (std::filesystem::exists(extracted_file)) {
                copy_with_attributes(extracted_file, target_file_path);
            }
            report_entry_done(idx);
        } else if (entry.process_type == "rebuild") {
            return rebuild(filename, target_file_path, idx);
        }
        return true;
    }

  private:
    bool rebuild(const std::string& filename, const std::filesystem::path& target_file_path,
                 std::size_t idx) {
        const std::filesystem::path source_dat = source_dir_ / path_from_utf8(filename);
        const std::string folder_name =
            filename.ends_with(".dat") ? filename.substr(0, filename.size() - 4) : filename;
        const std::filesystem::path patch_files_dir = temp_dir_ / path_from_utf8(folder_name);

        if (!std::filesystem::is_directory(patch_files_dir)) {
            if (std::filesystem::exists(source_dat)) {
                copy_with_attributes(source_dat, target_file_path);
            }
            report_entry_done(idx);
            return true;
        }
        const double band_start =
            kOutputStart + static_cast<double>(idx) / total_items_ * kOutputShare;
        const double band_width = (1.0 / total_items_) * kOutputShare;
        const RebuildResult result = rebuild_dat(
            source_dat, target_file_path, patch_files_dir,
            [&](double done) { reporter_.update_progress(band_start + band_width * done); });
        if (!result.success) {
            reporter_.show_error(kTitleRebuildFailed,
                                 "处理 " + filename + " 时发生错误: " + result.message);
            return false;
        }
        return true;
    }

    void report_entry_done(std::size_t idx) {
        reporter_.update_progress(kOutputStart +
                                  static_cast<double>(idx + 1) / total_items_ * kOutputShare);
    }

    const std::filesystem::path& source_dir_;
    const std::filesystem::path& target_dir_;
    const std::filesystem::path& temp_dir_;
    const double total_items_;
    RunReporter& reporter_;
};

void run_patch(const RunInputs& inputs, const Config& config, RunReporter& reporter) {
    if (!inputs_are_complete(inputs, reporter)) {
        return;
    }
    const Config checksums = object_member(config, "checksums");
    const Config output_structure = object_member(config, "output_structure");
    // The plan comes with the patch: nothing it names may land outside the output folder.
    if (const auto invalid = find_invalid_output_path(output_structure)) {
        reporter.show_error(kTitleError, "补丁配置中的输出路径无效: " + *invalid);
        reporter.update_status(kStatusFailed);
        return;
    }
    const std::filesystem::path patch_file = path_from_utf8(inputs.patch_file);
    const std::filesystem::path source_dir = path_from_utf8(inputs.source_dir);
    const std::filesystem::path target_dir = path_from_utf8(inputs.target_dir);
    const std::span<const std::uint8_t> key(
        reinterpret_cast<const std::uint8_t*>(inputs.password.data()), inputs.password.size());

    if (!verify_sources(checksums, source_dir, reporter)) {
        return;
    }

    reporter.update_status("正在解密补丁文件...");
    const RunWorkspace workspace;
    xor_stream(patch_file, workspace.temp_zip_path(), key, kDecodeChunkSize, [&](double done) {
        reporter.update_progress(kDecodingStart + kDecodingShare * done);
    });

    reporter.update_status("正在提取补丁文件...");
    try {
        extract_patch_archive(workspace.temp_zip_path(), workspace.temp_dir());
    } catch (const UnreadableArchiveError&) {
        reporter.show_error(kTitleDecodeFailed,
                            "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。");
        reporter.update_status(kStatusFailed);
        return;
    }

    OutputProducer producer(source_dir, target_dir, workspace.temp_dir(), output_structure.size(),
                            reporter);
    std::size_t idx = 0;
    for (const auto& [filename, value] : output_structure.items()) {
        if (!producer.produce(filename, value, idx)) {
            return;
        }
        ++idx;
    }

    reporter.update_progress(1.0);
    reporter.show_info(kTitleSuccess, "补丁应用成功！");
    reporter.update_status("就绪");
}

void report_unexpected_error(RunReporter& reporter, const std::string& error_text) noexcept {
    try {
        reporter.show_error(kTitleUnexpected, "应用补丁时发生错误:\n" + error_text);
        reporter.update_status(kStatusFailed);
    } catch (...) {
        // Nothing is left to tell the failure with.
    }
}

}  // namespace

void apply_patch_process(RunInputs inputs, Config config, RunReporter& reporter) noexcept {
    try {
        // The workspace lives inside, so it is gone before the run's last act.
        run_patch(inputs, config, reporter);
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
}

}  // namespace patch_app
