// The run may include the engine and the standard library.
#include <string>

#include "engine/file_io.hpp"
