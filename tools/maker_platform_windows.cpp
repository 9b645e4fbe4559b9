/*
 * Asks Windows for the path of the running program and for the language of the user's interface.
 */
#include <string>

#include <windows.h>

#include "tools/maker_platform.hpp"

namespace patch_app {

std::optional<std::filesystem::path> own_program_file() {
    // The path may be longer than MAX_PATH; the buffer grows until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A truncated path returns the full buffer size, so only a smaller length means it fitted.
        // The buffer doubles from 260 up to 33280 characters before the search gives up.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

MakerLanguage system_language() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? MakerLanguage::chinese
                                                                       : MakerLanguage::english;
}

}  // namespace patch_app
