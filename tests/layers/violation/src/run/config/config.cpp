// The configuration reader may include the JSON library.
#include <nlohmann/json.hpp>
