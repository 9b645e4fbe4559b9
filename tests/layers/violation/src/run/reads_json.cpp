// A run file besides the configuration reader that includes the JSON library: refused.
#include <nlohmann/json.hpp>
