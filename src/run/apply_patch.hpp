#pragma once

#include <stop_token>
#include <string>

#include "run/config.hpp"
#include "run/run_outcome.hpp"
#include "run/run_reporter.hpp"

namespace patch_app {

// The four field texts, UTF-8, taken once when a run starts.
struct RunInputs {
    std::string patch_file;
    std::string source_dir;
    std::string target_dir;
    std::string password;
};

// One whole run: input checks, verification, decoding, extraction and output. Reports through
// the reporter, never throws, calls reporter.finish_run() as its very last act and returns how
// the run ended. A stop request ends the run at its next chunk or file, with no message box: the
// workspace is removed and every output is as it was before the run or complete.
RunOutcome apply_patch_process(RunInputs inputs, PatchConfig config, RunReporter& reporter,
                               std::stop_token stop = {}) noexcept;

}  // namespace patch_app
