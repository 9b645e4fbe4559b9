#pragma once

// What patch_maker asks of the system; one platform file (maker_platform_posix.cpp or
// maker_platform_windows.cpp) answers.

#include <filesystem>
#include <optional>

#include "tools/maker_messages.hpp"

namespace patch_app {

// The program file this process was started from, or nothing when the system does not tell.
std::optional<std::filesystem::path> own_program_file();

// The language the user's system is set to show.
MakerLanguage system_language();

}  // namespace patch_app
