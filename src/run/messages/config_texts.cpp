/*
 * Turns refused configuration values and refused files into Chinese text. Small lookups map an
 * enum value to a phrase, and the public functions join these phrases around the user's own value.
 * Both texts about a refused default draw on words_of and default_problem_text, so the run's
 * failure and the window's note give the same noun and the same reason.
 */
#include "run/messages/config_texts.hpp"

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

struct FieldWords {
    const char* option;
    const char* what;  // what the option gives
    const char* built_in;
};

// patch_file leaves the switch and takes the return below it, so a field added without a case of
// its own would be described with the words for --patch.
FieldWords words_of(DefaultField field) {
    switch (field) {
        case DefaultField::source_dir:
            return {"--source", "源数据目录", kDefaultSourceDir};
        case DefaultField::target_dir:
            return {"--target", "输出目录", kDefaultTargetDir};
        case DefaultField::patch_file:
            break;
    }
    return {"--patch", "补丁文件", kDefaultPatchFilename};
}

const char* kind_text(WholeFileProblem problem) {
    switch (problem) {
        case WholeFileProblem::folder:
            return "一个文件夹";
        case WholeFileProblem::pipe:
            return "一个管道";
        case WholeFileProblem::device:
            return "一个设备";
        case WholeFileProblem::socket:
            return "一个套接字";
        case WholeFileProblem::link:
            return "一个链接（可能指向别处的文件），为保护你的文件不会读取它";
        case WholeFileProblem::special_file:
        case WholeFileProblem::too_large:
            // too_large never shows this fallback in practice: whole_file_refusal_text answers
            // that problem with the limit before it calls kind_text.
            break;
    }
    return "一个特殊文件";
}

}  // namespace

// Each phrase is a predicate without closing punctuation, because the callers put a noun before it
// and go on after it.
std::string default_problem_text(DefaultPathProblem problem) {
    switch (problem) {
        case DefaultPathProblem::network_or_device:
            return "是网络路径或设备路径";
        case DefaultPathProblem::absolute:
            return "是绝对路径";
        case DefaultPathProblem::colon:
            return "含有冒号（Windows 会把它当作盘符或设备）";
        case DefaultPathProblem::not_plain:
            return "不是补丁所在文件夹里的文件夹，也不是 ../文件夹名 这样的同级文件夹";
        case DefaultPathProblem::hidden_name:
            return "含有以点开头的隐藏名称";
        case DefaultPathProblem::through_link:
            return "要经过通往别处的链接";
        case DefaultPathProblem::beyond_parent:
            break;
    }
    return "指向补丁所在文件夹的上一级之外";
}

RunFailure unsafe_default_failure(const RefusedDefault& refused) {
    const FieldWords words = words_of(refused.field);
    RunFailure failure;
    failure.kind = FailureKind::unsafe_default;
    failure.file = refused.value;
    // An absolute source folder gives "默认源数据目录是绝对路径。请用 --source 给出源数据目录。". The refused value
    // itself travels in file, and failure_text prints it on the line above this one.
    failure.detail = std::string("默认") + words.what + default_problem_text(refused.problem) +
                     "。请用 " + words.option + " 给出" + words.what + "。";
    return failure;
}

std::string refused_default_note(const RefusedDefault& refused) {
    const FieldWords words = words_of(refused.field);
    return std::string("补丁配置中的默认") + words.what + " " + refused.value + " " +
           default_problem_text(refused.problem) + "，已改用 " + words.built_in;
}

std::string too_many_editions_text(std::size_t count, std::size_t limit) {
    return "其中区分了 " + std::to_string(count) + " 个版本（editions 或校验值列表），超过了上限 " +
           std::to_string(limit) + " 个";
}

std::string whole_file_refusal_text(const WholeFileRefused& refused) {
    // appended piece by piece: GCC 12 warns falsely about "'" + text at -O3
    std::string text = "'";
    text += path_to_utf8(refused.path());
    text += '\'';
    if (refused.problem() == WholeFileProblem::too_large) {
        // Shifting by 20 bits turns bytes into whole MiB and drops the remainder, so a limit of
        // 67108864 reads 64.
        return text + " 超过 " + std::to_string(refused.limit() >> 20) + " MiB，不能读取";
    }
    return text + " 不是文件，而是" + kind_text(refused.problem());
}

}  // namespace patch_app
