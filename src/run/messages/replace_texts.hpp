#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace patch_app {

// How many of the files the run would replace a question names; the rest are counted.
inline constexpr std::size_t kReplacedNamesShown = 10;

// The question before the run replaces files in the output folder that this patch did not make:
// how many, the first names and the folder. Every name shows on a line of its own as visible
// text, whatever it holds.
struct ReplaceQuestionText {
    std::string title;
    std::string message;
};
ReplaceQuestionText replace_question_text(std::size_t count, const std::vector<std::string>& names,
                                          const std::string& folder);

// The terminal's refusal of the same files without --overwrite: the files, and how to replace
// them after all.
std::string replace_refusal_text(std::size_t count, const std::vector<std::string>& names,
                                 const std::string& folder);

}  // namespace patch_app
