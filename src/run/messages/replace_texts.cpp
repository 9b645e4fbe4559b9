/*
 * Words the warning about files a run would replace, once as a question with a title and once as
 * the terminal's refusal. Both add their own ending to the same opening, which files_to_replace
 * builds.
 */
#include "run/messages/replace_texts.hpp"

#include "run/config/visible_text.hpp"

namespace patch_app {
namespace {

// What both the question and the refusal say first.
std::string files_to_replace(std::size_t count, const std::vector<std::string>& names,
                             const std::string& folder) {
    std::string text = "输出目录中已有 " + std::to_string(count) +
                       " 个与输出同名的文件，它们不是本补丁生成的，生成 MOD 会替换它们：\n";
    std::size_t shown = 0;
    for (const std::string& name : names) {
        if (shown == kReplacedNamesShown) {
            break;
        }
        text += "  " + visible_text(name) + "\n";
        ++shown;
    }
    // The remainder comes from count, not from the length of names, so names may hold just the
    // first few: 25 files with 10 listed leave 15. The comparison also keeps the unsigned
    // subtraction from wrapping.
    if (count > shown) {
        text += "  ……（另有 " + std::to_string(count - shown) + " 个）\n";
    }
    return text + "输出目录: " + visible_text(folder) + "\n";
}

}  // namespace

ReplaceQuestionText replace_question_text(std::size_t count, const std::vector<std::string>& names,
                                          const std::string& folder) {
    return {"确认替换", files_to_replace(count, names, folder) +
                            "替换后原来的文件无法恢复。要替换这些文件吗？"};
}

std::string replace_refusal_text(std::size_t count, const std::vector<std::string>& names,
                                 const std::string& folder) {
    return files_to_replace(count, names, folder) +
           "没有替换任何文件。确定要替换时，请加上 --overwrite 再运行。";
}

}  // namespace patch_app
