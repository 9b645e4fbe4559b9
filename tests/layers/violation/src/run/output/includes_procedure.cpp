// A stage that includes the run's procedure: refused.
#include "run/apply_patch.hpp"
