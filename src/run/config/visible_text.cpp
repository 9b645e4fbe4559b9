/*
 * Walks text one UTF-8 sequence at a time, either to make it fit to show or to check it. One
 * strict decoder serves both, so they agree on what counts as UTF-8. It reports a length of 0 for
 * a broken sequence: the check then fails at once, while the display text escapes a single byte
 * and goes on.
 */
#include "run/config/visible_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace patch_app {
namespace {

// The length of the UTF-8 sequence at text[at], or 0 where none starts: overlong forms,
// surrogates and code points beyond U+10FFFF are none.
std::size_t sequence_length(std::string_view text, std::size_t at, char32_t& code_point) {
    // Needs at to lie inside text. After a 0 the code point may be half built, so callers look at
    // the length first.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code_point = lead;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not rule out all bad forms: E0 80 AF decodes to 0x2F, below the
    // 0x800 that three bytes must reach, and is refused.
    if (code_point < lowest || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool acts_on_terminal(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C;
}

void append_escape(std::string& shown, const char* format, unsigned value) {
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    shown += escape;
}

}  // namespace

std::string visible_text(std::string_view text, LineBreaks line_breaks) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = sequence_length(text, at, c);
        if (length == 0) {
            // Only one byte is passed over, so a good character after a broken lead survives: E4
            // 41 gives "\xe4A". The cast keeps a byte above 0x7F from being widened as a negative
            // number.
            append_escape(shown, "\\x%02x", static_cast<std::uint8_t>(text[at]));
            ++at;
            continue;
        }
        if (!acts_on_terminal(c) || (c == '\n' && line_breaks == LineBreaks::kept)) {
            shown.append(text.substr(at, length));
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x80) {
            append_escape(shown, "\\x%02x", static_cast<unsigned>(c));
        } else {
            append_escape(shown, "\\u%04x", static_cast<unsigned>(c));
        }
        at += length;
    }
    return shown;
}

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = sequence_length(text, at, c);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace patch_app
