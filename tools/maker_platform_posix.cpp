#include <cstdlib>
#include <system_error>

#include "tools/maker_platform.hpp"

namespace patch_app {

std::optional<std::filesystem::path> own_program_file() {
    // Linux names the running program here; elsewhere the link is missing and so is the answer.
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || program.empty()) {
        return std::nullopt;
    }
    return program;
}

MakerLanguage system_language() {
    return language_of_locale_variables(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                        std::getenv("LANG"));
}

}  // namespace patch_app
