#pragma once

#include "run/digests/source_states.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app {

// Refuses, as FailureKind::source_changed, an output whose source was written to after its digest
// was begun: the bytes the output read from it may not be the bytes that were checked. Outputs
// that read no source pass.
void refuse_changed_source(const PlannedOutput& output, const SourceStates& verified);

}  // namespace patch_app
