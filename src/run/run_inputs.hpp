#pragma once

#include <string>

namespace patch_app {

// The four field texts, UTF-8, taken once when a run starts.
struct RunInputs {
    std::string patch_file;
    std::string source_dir;
    std::string target_dir;
    std::string password;
};

}  // namespace patch_app
