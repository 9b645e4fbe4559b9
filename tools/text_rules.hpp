#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "run/patch/member_path.hpp"

namespace patch_app {

// Windows compares file names without regard to letter case; archive names are ASCII.
inline std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline bool is_utf8_text(const std::string& text) {
    return repair_utf8(text) == text;
}

}  // namespace patch_app
