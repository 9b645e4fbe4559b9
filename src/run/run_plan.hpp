#pragma once

#include <cstdint>
#include <span>

#include "run/config/config.hpp"
#include "run/output/output_plan.hpp"
#include "run/run_inputs.hpp"

namespace patch_app {

// Resolves a run before anything is written: the files it reads, every output's final place and
// kind, and, through the key, the sizes it writes. Throws RunError when the plan cannot be run
// as it stands: a path outside the output folder, two entries writing one file, a source name
// outside the source folder, an output folder that is, holds or lies inside the source folder,
// or an output that would replace a file the run reads.
RunPlan plan_run(const RunInputs& inputs, const PatchConfig& config,
                 std::span<const std::uint8_t> key);

// Throws RunError when the plan writes no file at all: a run that only verifies must not look
// as if it made the MOD.
void refuse_plan_without_outputs(const RunPlan& plan);

}  // namespace patch_app
