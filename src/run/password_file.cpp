/*
 * Narrows a view of the text to its first line, or to all of it without a line feed, then copies
 * it.
 */
#include "run/password_file.hpp"

namespace patch_app {

std::string password_from_file_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace patch_app
