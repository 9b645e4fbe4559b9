#pragma once

#include <stop_token>
#include <string>

#include "run/config/config.hpp"
#include "run/run_inputs.hpp"
#include "run/run_outcome.hpp"
#include "run/run_reporter.hpp"

namespace patch_app {

// One whole run: input checks, verification, decoding, extraction and output. Reports through
// the reporter, never throws, calls reporter.finish_run() as its very last act and returns how
// the run ended. A stop request ends the run at its next chunk or file, with no message box: the
// workspace is removed and every output is as it was before the run or complete.
RunOutcome apply_patch_process(RunInputs inputs, PatchConfig config, RunReporter& reporter,
                               std::stop_token stop = {}) noexcept;

}  // namespace patch_app
