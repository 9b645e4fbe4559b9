#pragma once

#include <cstddef>
#include <string>

namespace patch_app {

// The window's status line once the search for the game's data folder found some: the folder it
// filled in, and how many there were when more than one.
std::string found_sources_note(std::size_t count, const std::string& folder);

// The terminal's line before it verifies the folder it chose in the same way.
std::string chosen_sources_line(std::size_t count, const std::string& folder);

// The window's note that, with no configuration in the current or the program's folder, it
// reads the one beside the patch it was started with.
std::string config_beside_patch_note(const std::string& folder);

}  // namespace patch_app
