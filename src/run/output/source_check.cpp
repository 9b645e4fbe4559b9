/*
 * Stops the run through fail when a rebuilt output's source has changed; other outputs need no
 * state lookup.
 */
#include "run/output/source_check.hpp"

#include "run/run_outcome.hpp"

namespace patch_app {

void refuse_changed_source(const PlannedOutput& output, const SourceStates& verified) {
    if (output.entry.rebuilds() && !verified.unchanged(output.source_dat)) {
        fail(failure_of(FailureKind::source_changed, output.filename));
    }
}

}  // namespace patch_app
