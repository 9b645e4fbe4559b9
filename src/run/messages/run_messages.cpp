/*
 * Chooses the words for each ending of a run and passes them to a RunReporter. For a failure,
 * report_failure takes the title, message and status flag from failure_text, adds the advice and
 * the details through failure_notes, shows the box and then sets the status if the flag asks for
 * it. Kinds without a message of their own go through unexpected_text, which joins what_failed
 * with a reason derived from the error code. The kind decides which fields of RunFailure are read
 * and what they mean, so whoever fills one in has to match the kind.
 */
#include "run/messages/run_messages.hpp"

#include "run/config/config.hpp"
#include "run/messages/size_text.hpp"
#include "run/messages/system_reason.hpp"

namespace patch_app {

namespace run_status {

std::string verifying(const std::string& filename) {
    return "正在校验: " + filename;
}

std::string processing(const std::string& filename) {
    return "正在处理: " + filename;
}

std::string edition_found(const std::string& edition) {
    return "源文件校验通过，版本: " + edition;
}

}  // namespace run_status

namespace {

constexpr const char* kTitleError = "错误";

// What a failure that the catch-all shows was doing, and on which file as far as that is known.
std::string what_failed(const RunFailure& failure) {
    // The more exact path wins over the file name. The reference binds to one of the failure's own
    // strings, so nothing is copied, and it can still be empty when neither is known.
    const std::string& place = failure.path.empty() ? failure.file : failure.path;
    switch (failure.kind) {
        case FailureKind::source_unreadable:
            return "无法读取源文件 " + failure.file + "。";
        case FailureKind::patch_unreadable:
            return "无法读取补丁文件 " + failure.file + "。";
        case FailureKind::unsupported_member:
            return "补丁中有无法解压的文件（已加密，或使用了不支持的压缩方式）。\n"
                   "请向补丁作者反馈，并索取新的补丁。";
        case FailureKind::damaged_member:
            return "补丁中的压缩数据已损坏，无法解压。\n"
                   "请重新下载补丁文件；如果仍然如此，请向补丁作者索取新的补丁。";
        case FailureKind::output_folder_failed:
            return "无法创建文件夹 " + place + "。";
        case FailureKind::copy_failed:
            return "无法写入输出文件 " + place + "。";
        case FailureKind::output_not_placed:
            return place.empty() ? "无法把生成的文件放入输出目录。"
                                 : "无法把生成的文件放到 " + place + "。";
        // Of the kinds that failure_text passes on, only unexpected has no case above and ends
        // here.
        default:
            return place.empty() ? "发生了意外的错误。" : "处理 " + place + " 时发生了意外的错误。";
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!part.empty()) {
            // The separator depends on the text so far and not on the position, so empty names
            // leave no stray mark: "", "A" and "B" give "A、B".
            text += (text.empty() ? "" : "、") + part;
        }
    }
    return text;
}

// What a patch made for several editions adds to a mismatch's verdict.
std::string editions_note(const RunFailure& failure) {
    // With fewer than two editions the note is empty, so failure_advice can append it without a
    // check. Otherwise it brings its own leading line break.
    if (failure.editions.size() < 2) {
        return {};
    }
    std::string note = "\n此补丁支持 " + std::to_string(failure.editions.size()) + " 个版本";
    // The count includes editions without a name, but the brackets list only the named ones and
    // are left out when there are none: "A" and "" give "2 个版本（A）".
    if (const std::string names = joined(failure.editions); !names.empty()) {
        note += "（" + names + "）";
    }
    note += "，这个文件不是其中任何一个版本的 " + failure.file + "。";
    if (!failure.matched_as.empty()) {
        const std::string others = joined(failure.matched_as);
        // A full-width closing bracket already sets the name apart from the next word; after any
        // other ending a space does it.
        note += "\n它与补丁所列的 " + others + (others.ends_with("）") ? "" : " ") +
                "相同，可能放错了位置或改过文件名：请检查源数据目录中的文件。";
    }
    return note;
}

// The catch-all's {error}: what failed, why and what to do, in Chinese; the error's own text,
// often the system's English, goes to the details only.
std::string unexpected_text(const RunFailure& failure) {
    std::string error = what_failed(failure);
    // A code without a known reason gives an empty text, and the message then ends after what
    // failed, with no blank line.
    if (const std::string reason = system_reason_text(system_reason(failure.error));
        !reason.empty()) {
        error += "\n" + reason;
    }
    return "应用补丁时发生错误:\n" + error;
}

std::string shortage_text(const std::vector<RoomShortfall>& shortfalls) {
    std::string message;
    for (const RoomShortfall& shortfall : shortfalls) {
        // An entry names the temporary folder, the output folder, or both when they share one
        // shortage. The last branch is therefore meant for two filled names.
        if (shortfall.output_folder.empty()) {
            message += "临时文件夹 " + shortfall.temp_folder;
        } else if (shortfall.temp_folder.empty()) {
            message += "输出目录 " + shortfall.output_folder;
        } else {
            message +=
                "临时文件夹 " + shortfall.temp_folder + " 与输出目录 " + shortfall.output_folder;
        }
        // Need is rounded up and free space down, so a small shortage stays visible: needing one
        // byte more than 1 GB with exactly 1 GB free shows 1.01 GB against 1.00 GB. Each entry
        // ends with a blank line, which also sets the closing request apart.
        message +=
            " 所在磁盘空间不足！\n需要: " + explorer_size(shortfall.needed, SizeRounding::up) +
            "\n可用: " + explorer_size(shortfall.available, SizeRounding::down) + "\n\n";
    }
    return message + "请释放磁盘空间后重试。";
}

}  // namespace

// The third value of each result is sets_failed_status. It is false for empty input fields, for
// source files that are missing, not files or mismatched, and for a failed rebuild; report_failure
// then leaves the status line as it was.
FailureText failure_text(const RunFailure& failure) {
    switch (failure.kind) {
        case FailureKind::fields_empty:
            return {kTitleError, "请确保已选择补丁文件、源数据目录和目标输出目录！", false};
        case FailureKind::password_empty:
            return {kTitleError, "请输入解密密码！", false};
        case FailureKind::config_unreadable:
            return {kTitleError,
                    "补丁配置文件 " + failure.file +
                        " 已损坏，无法读取。请重新下载补丁，或向补丁作者索取完整的补丁。",
                    true};
        case FailureKind::config_missing:
            // This message takes the name from kConfigFileName and not from the failure. The
            // sentence further down spells a file name out, so changing the constant alone does
            // not change that one.
            return {kTitleError,
                    std::string("找不到补丁配置文件 ") + kConfigFileName +
                        "，无法生成 MOD。\n"
                        "请把本程序放回补丁所在的文件夹（和 patch_app_config.json "
                        "在一起）后再打开。",
                    true};
        case FailureKind::nothing_planned:
            return {kTitleError,
                    "补丁配置中没有要生成的文件，无法生成 MOD。\n请向补丁作者索取完整的补丁。",
                    true};
        case FailureKind::invalid_plan_path:
            return {kTitleError, "补丁配置中的输出路径无效: " + failure.file, true};
        case FailureKind::duplicate_output:
            // Here detail holds the other output that leads to the same file, not an error text.
            return {kTitleError,
                    "补丁配置中的输出路径无效: " + failure.file + "\n它与 " + failure.detail +
                        " 写入同一个文件。",
                    true};
        case FailureKind::output_is_source:
            return {kTitleError,
                    "输出目录不能是源数据目录，也不能包含源数据目录。\n输出目录: " + failure.file +
                        "\n源数据目录只会被读取。请选择另一个输出目录。",
                    true};
        case FailureKind::output_inside_source:
            return {
                kTitleError,
                "输出目录不能位于源数据目录之内: " + failure.file +
                    "\n源数据目录只会被读取，在其中新建文件夹也会改变它。请选择另一个输出目录。",
                true};
        case FailureKind::output_through_link:
            // file is the entry inside the output folder and detail is the place it leads to.
            return {
                kTitleError,
                "输出目录中的 " + failure.file +
                    " 不是真正的文件夹，而是通往别处的链接，它指向输出目录之外或源数据目录之内: " +
                    failure.detail +
                    "\n为保护其他文件，补丁不会通过它写入。请删除该链接，或选择另一个输出目录。",
                true};
        case FailureKind::unsafe_default:
            // file is the refused value, and detail is the sentence from unsafe_default_failure
            // that already names the option to use.
            return {kTitleError,
                    "补丁配置中的默认路径不能直接使用: " + failure.file + "\n" + failure.detail +
                        "\n请在命令行中用相应的选项给出要使用的路径。",
                    true};
        case FailureKind::output_folder_busy:
            return {kTitleError,
                    "另一次补丁应用正在向这个输出目录写入文件: " + failure.file +
                        "\n请等它完成后再试，或选择另一个输出目录。",
                    true};
        case FailureKind::patch_not_file:
            return {
                kTitleError,
                "补丁文件一栏选中的不是文件: " + failure.file + "\n请选择补丁作者提供的补丁文件。",
                true};
        case FailureKind::output_replaces_source:
            // file is the output and detail is the file being read that it would overwrite.
            return {kTitleError,
                    "输出文件 " + failure.file + " 会覆盖应用补丁时读取的文件: " + failure.detail +
                        "\n源数据目录只会被读取。请选择另一个输出目录。",
                    true};
        case FailureKind::invalid_source_name:
            return {kTitleError, "补丁配置中的源文件名无效: " + failure.file, true};
        case FailureKind::source_missing:
            return {kTitleError, "源文件不存在: " + failure.file, false};
        case FailureKind::source_not_file:
            return {kTitleError, "源数据目录中的 " + failure.file + " 不是文件（可能是同名文件夹）",
                    false};
        case FailureKind::source_mismatch:
            return {"校验失败",
                    "源文件 " + failure.file + " MD5校验不匹配！\n期望: " + failure.expected_md5 +
                        "\n实际: " + failure.actual_md5,
                    false};
        case FailureKind::source_changed:
            return {kTitleError,
                    "源文件 " + failure.file +
                        " 在应用补丁期间被修改了。\n用它生成的文件没有放入输出目录。",
                    true};
        case FailureKind::no_room:
            return {kTitleError, shortage_text(failure.shortfalls), true};
        case FailureKind::decode_failed:
            return {"解密失败", "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。", true};
        case FailureKind::rebuild_failed:
            // This message shows detail directly, unlike the kinds that go through
            // unexpected_text, where that text appears only in the details.
            return {"重打包失败", "处理 " + failure.file + " 时发生错误: " + failure.detail, false};
        case FailureKind::output_mismatch:
            return {"输出校验失败",
                    "输出文件 " + failure.file + " MD5校验不匹配！\n期望: " + failure.expected_md5 +
                        "\n实际: " + failure.actual_md5,
                    true};
        case FailureKind::output_missing:
            return {"输出校验失败",
                    "输出文件 " + failure.file + " 未生成！\n期望: " + failure.expected_md5, true};
        // These kinds are listed by name and not under a default label, so a compiler that checks
        // switches over enums can point out a new kind without a case.
        case FailureKind::source_unreadable:
        case FailureKind::patch_unreadable:
        case FailureKind::unsupported_member:
        case FailureKind::damaged_member:
        case FailureKind::output_folder_failed:
        case FailureKind::copy_failed:
        case FailureKind::output_not_placed:
        case FailureKind::unexpected:
            break;
    }
    return {"未知错误", unexpected_text(failure), true};
}

// The result is shown below the message from failure_text, so phrases such as "这个文件" and "上面的期望值"
// rely on that message having named the file and the two checksums.
std::string failure_advice(const RunFailure& failure) {
    switch (failure.kind) {
        case FailureKind::source_missing:
            return "在源数据目录 " + failure.folder +
                   " 中没有找到这个文件，可能选错了文件夹。\n"
                   "请选择游戏数据文件所在的文件夹作为源数据目录。";
        case FailureKind::source_not_file:
            return "源数据目录中的同名项是文件夹或其他特殊文件，而补丁需要的是原始数据文件。\n"
                   "请确认选择了正确的源数据目录，或用游戏平台（如 "
                   "Steam）的“验证游戏文件完整性”功能恢复原始文件。";
        case FailureKind::source_mismatch:
            // Both branches end with editions_note, so a patch for several editions lists them
            // whether the file is already patched or simply a different version.
            if (failure.already_patched) {
                return "这个文件已经是打过补丁的版本，不能再打一次。\n"
                       "如果要重新生成，请先换回原始文件，例如用游戏平台（如 "
                       "Steam）的“验证游戏文件完整性”（修复）"
                       "功能恢复；如果它就是你要的 MOD 文件，直接使用即可。" +
                       editions_note(failure);
            }
            return "这个文件不是补丁所对应的版本：可能游戏已更新、来自其他商店或版本，或者被其他 "
                   "MOD 改过。\n请用游戏平台（如 "
                   "Steam）的“验证游戏文件完整性”功能恢复原始文件后重试；如果你的"
                   "游戏就是另一个版本，请把上面的期望值和实际值发给补丁作者，索取适用于该版本的"
                   "补丁。" +
                   editions_note(failure);
        case FailureKind::source_changed:
            return "有其他程序（例如游戏本身、更新程序或同步工具）在补丁读取这个文件时写入了它。\n"
                   "请关闭这些程序，然后重试。";
        case FailureKind::output_inside_source:
            // A known folder turns the general hint into a concrete one: the user is told exactly
            // which folder to choose as the source.
            if (!failure.folder.empty()) {
                return "也可能是源数据目录选得太高了：补丁需要的文件都在 " + failure.folder +
                       " 中，请把源数据目录改为这个文件夹。";
            }
            return "也可能是源数据目录选得太高了（例如选成了游戏文件夹的上一级）："
                   "请把源数据目录改为存放游戏数据文件的那个文件夹。";
        case FailureKind::invalid_plan_path:
        case FailureKind::duplicate_output:
        case FailureKind::invalid_source_name:
            return "补丁的配置文件有误，请向补丁作者索取修正后的补丁。";
        case FailureKind::no_room:
            // One shortage that involves the output folder is enough to suggest another disk. The
            // advice about the temporary folder remains for the case where no entry names an
            // output folder.
            for (const RoomShortfall& shortfall : failure.shortfalls) {
                if (!shortfall.output_folder.empty()) {
                    return "也可以选择另一个磁盘上的输出目录。";
                }
            }
            return "临时文件夹由系统指定，通常在系统盘上：请在那个磁盘上腾出空间，例如清空回收站。";
        case FailureKind::decode_failed:
            // The hint about spaces comes before the general advice and does not replace it.
            // Wrapping the choice in std::string is what lets the literals after it be joined with
            // +.
            return std::string(failure.password_edge_space
                                   ? "密码的开头或末尾有空格，请删除这些空格后重试。"
                                   : "") +
                   "请检查密码：注意大小写和空格，最好从发布页复制粘贴。"
                   "如果密码无误，请重新下载补丁文件。";
        case FailureKind::output_mismatch:
            return "生成的文件与补丁作者做出的不一致，通常是某个源文件的版本不同。请用游戏平台（如 "
                   "Steam）的"
                   "“验证游戏文件完整性”功能恢复原始文件后重试；如果仍然如此，请把详细信息发给补丁"
                   "作者。";
        case FailureKind::output_missing:
            return "通常是补丁中缺少这个文件，也就是补丁不完整。请重新下载补丁；如果仍然如此，请向"
                   "补丁作者索取完整的补丁。";
        case FailureKind::rebuild_failed:
            // A reason found from the error code replaces the advice to restore the source file,
            // which would not help against a cause in the system.
            if (const std::string reason = system_reason_text(system_reason(failure.error));
                !reason.empty()) {
                return reason;
            }
            return "请确认源数据目录中的 " + failure.file +
                   " 是原始文件：可以用游戏平台（如 Steam）的“验证游戏文件完整性”功能恢复，"
                   "然后重试；如果仍然失败，请把这条错误信息发给补丁作者。";
        // An empty text means there is no advice for the kind; this covers the kinds whose message
        // already says what to do.
        default:
            return {};
    }
}

FailureNotes failure_notes(const RunFailure& failure, const RunPaths& paths) {
    return {failure_advice(failure), failure_details(failure, paths)};
}

// The text is built once, so the box and the status decision come from the same result. The status
// changes only after show_failure returns.
void report_failure(RunReporter& reporter, const RunFailure& failure, const RunPaths& paths) {
    const FailureText text = failure_text(failure);
    reporter.show_failure(text.title, text.message, failure_notes(failure, paths));
    if (text.sets_failed_status) {
        reporter.update_status(run_status::kFailed);
    }
}

SuccessNotes success_notes(const std::string& output_folder) {
    if (output_folder.empty()) {
        return {};
    }
    // The folder is given twice: inside a sentence to read, and alone as the last value, where it
    // can be used as a path.
    return {"生成的文件已保存到: " + output_folder,
            "下一步：先备份游戏原来的文件，再把这些文件复制到游戏数据文件夹，覆盖同名文件。",
            output_folder};
}

std::string open_folder_failed(const std::string& output_folder) {
    return "无法自动打开输出目录，请手动打开: " + output_folder;
}

// Unlike a failure, a success sets the status every time, again after the notes have been shown.
// An empty folder still gives the success message, only with empty notes.
void report_success(RunReporter& reporter, const std::string& output_folder) {
    reporter.show_success_notes("成功", "补丁应用成功！", success_notes(output_folder));
    reporter.update_status(run_status::kReady);
}

}  // namespace patch_app
