#pragma once

#include <string>
#include <string_view>

namespace patch_app {

// Whether a line break stays one: in a text of our own that holds the distribution's texts
// already made visible, or escaped, in any text that may come from a stranger.
enum class LineBreaks { kept, escaped };

// Text that a terminal shows as it is instead of acting on it: every control character (C0, DEL
// and C1), the marks that turn the direction of text, line and paragraph separators, and every
// byte that is not part of UTF-8 become visible escapes ("\x1b", "\r", "\t", "\n", "\u009b",
// "\u202e", "\xff"). Everything else, Chinese included, stays as it is.
std::string visible_text(std::string_view text, LineBreaks line_breaks = LineBreaks::escaped);

// Whether text is UTF-8 throughout (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);

}  // namespace patch_app
