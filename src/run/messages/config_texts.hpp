#pragma once

#include <cstddef>
#include <string>

#include "run/config/default_inputs.hpp"
#include "run/config/whole_file.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {

// Why a configured default is refused, in a few words ("是绝对路径").
std::string default_problem_text(DefaultPathProblem problem);

// The run's unsafe_default failure for a default that a run without a window would have to use:
// it names the key and the option that replaces it.
RunFailure unsafe_default_failure(const RefusedDefault& refused);

// The window's short note that a default was refused, with its key and value.
std::string refused_default_note(const RefusedDefault& refused);

// Why a configuration that tells apart more editions than the limit is not read.
std::string too_many_editions_text(std::size_t count, std::size_t limit);

// A file not read whole, named as quoted text: what stands there instead, or its limit.
std::string whole_file_refusal_text(const WholeFileRefused& refused);

}  // namespace patch_app
