// A stage that includes a stage after it: refused.
#include "run/output/output_plan.hpp"
