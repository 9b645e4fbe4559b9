#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app {

// What already stands at the plan's final places, looked at once the sources are verified and
// before any output takes its place.
struct ExistingOutputs {
    // By plan index: the file there has the digest listed for this output (for the edition found,
    // where one is), so it is this patch's earlier output; it is left as it is, not written again.
    std::vector<bool> already_right;
    // Every other file there, below the output folder in plan order: the user's, which writing
    // would replace. A read-only file, a link or anything the digest cannot be read of is among
    // them.
    std::vector<std::string> users_files;

    bool skips(std::size_t output_index) const {
        return output_index < already_right.size() && already_right[output_index];
    }
};

// Whether any output's final place is taken: the files that find_existing_outputs would read.
bool any_output_exists(const RunPlan& plan);

// Reads the digest of every file at an output's final place that the configuration lists a digest
// for. A stop requested meanwhile throws RunStopped.
ExistingOutputs find_existing_outputs(const RunPlan& plan,
                                      const std::vector<ExpectedDigest>& output_checksums,
                                      std::optional<std::size_t> edition,
                                      const std::stop_token& stop);

}  // namespace patch_app
