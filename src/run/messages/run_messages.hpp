#pragma once

#include <string>

#include "run/messages/failure_details.hpp"
#include "run/run_outcome.hpp"
#include "run/run_reporter.hpp"

namespace patch_app {

// Every text a run shows: statuses, and the message box each ending brings.
namespace run_status {
inline constexpr const char* kVerifying = "正在校验源文件...";
inline constexpr const char* kDecoding = "正在解密补丁文件...";
inline constexpr const char* kExtracting = "正在提取补丁文件...";
inline constexpr const char* kCheckingOutputs = "正在校验输出文件...";
inline constexpr const char* kReady = "就绪";
inline constexpr const char* kFailed = "发生错误";
inline constexpr const char* kStopped = "已停止";
// reading the files that already stand where the outputs go, before any is replaced
inline constexpr const char* kLookingAtOutputFolder = "正在检查输出目录中已有的文件...";
// the user kept the files the run would have replaced
inline constexpr const char* kReplaceDeclined = "已取消：输出目录中的文件都没有改动";
std::string verifying(const std::string& filename);
std::string processing(const std::string& filename);
// after verification, for a patch whose editions have names
std::string edition_found(const std::string& edition);
}  // namespace run_status

struct FailureText {
    std::string title;
    std::string message;
    bool sets_failed_status = true;  // the status then reads 发生错误
};

FailureText failure_text(const RunFailure& failure);

// What the failure means and what to do about it, shown below the message; empty where the
// message says it already.
std::string failure_advice(const RunFailure& failure);

// The advice, and the details that name the run's paths.
FailureNotes failure_notes(const RunFailure& failure, const RunPaths& paths);

// The one place a failure is shown: its message box, then the status where the kind sets one.
void report_failure(RunReporter& reporter, const RunFailure& failure, const RunPaths& paths = {});

// Below the success message: where the files went and what to do with them; none without a
// folder.
SuccessNotes success_notes(const std::string& output_folder);

// The button of the success box that opens the output folder in the system's file manager.
inline constexpr const char* kOpenOutputFolder = "打开输出目录";
// The status line when the system would not open it.
std::string open_folder_failed(const std::string& output_folder);

// The success message box, with its notes below it, and the final status.
void report_success(RunReporter& reporter, const std::string& output_folder);

}  // namespace patch_app
