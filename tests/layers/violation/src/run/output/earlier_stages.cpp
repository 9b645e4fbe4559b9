// A stage may include earlier stages, the messages and the contracts at the run's root.
#include "run/config/config.hpp"
#include "run/messages/run_messages.hpp"
#include "run/output/staged_output.hpp"
#include "run/patch/workspace.hpp"
#include "run/run_outcome.hpp"
