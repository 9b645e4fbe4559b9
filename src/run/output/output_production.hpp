#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include "run/config/config.hpp"
#include "run/digests/source_states.hpp"
#include "run/output/early_outputs.hpp"
#include "run/output/output_plan.hpp"
#include "run/run_reporter.hpp"

namespace patch_app {

// The part of the whole run's progress that writing the outputs fills.
struct ProgressBand {
    double start = 0.0;
    double share = 1.0;
};

// Writes every output. Outputs that wait for their check when a later one fails are renamed into
// place first, or fail their own check, just as they would have one after another; nothing after
// a failed output takes its place. A stop renames none of them: it waits for no check. An output
// marked in already_right, by plan index, is left as it stands: its status and progress are shown
// as if it were written. An output drawn from a source in verified_sources that changed since is
// refused before it takes its place.
void produce_outputs(const RunPlan& plan, const std::vector<ExpectedDigest>& output_checksums,
                     const std::filesystem::path& temp_dir, EarlyOutputs& early,
                     RunReporter& reporter, const std::stop_token& stop, ProgressBand band,
                     const std::vector<bool>& already_right = {},
                     const SourceStates& verified_sources = {});

}  // namespace patch_app
