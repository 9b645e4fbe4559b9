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

// While it lives, the UTF-8 text the program writes shows as such on a console, whose own code
// page (936 on a Chinese Windows) would garble it; the console gets its code page back after.
class Utf8Console {
  public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

  private:
    unsigned previous_code_page_ = 0;
};

}  // namespace patch_app
