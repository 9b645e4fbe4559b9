/*
 * Turns the name bytes stored for an archive member into UTF-8, and UTF-8 names into components
 * that can be created as files and folders. A strict scanner measures each UTF-8 sequence; repair
 * copies what it accepts, and upper-casing decodes, maps and encodes it again. The decoder checks
 * nothing itself, so it may only be given a sequence the scanner has accepted. Names are split
 * before their characters are replaced, so separators and ".." are recognised in the text as it
 * was decoded. No function keeps state between calls.
 */
#include "run/patch/member_path.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "run/patch/upper_case_table.hpp"

namespace patch_app {
namespace {

// Unicode code points of the bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437UpperHalf = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Each continuation byte carries six bits, the lead byte the rest: 0x20A7 becomes E2 82 A7.
// Surrogates and values above 0x10FFFF are not checked for, so callers must not pass them.
void append_utf8(std::string& text, char32_t code_point) {
    if (code_point < 0x80) {
        text.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        text.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when there is none.
std::size_t valid_sequence_length(std::string_view bytes) {
    // The first byte is read without a size check, so bytes must not be empty; both callers loop
    // only while text is left.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The size is tested before the byte is read, so a sequence cut off by the end of the text
    // gives 0 instead of reading past it.
    const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80,
                                  std::uint8_t high = 0xBF) {
        return i < bytes.size() && byte(i) >= low && byte(i) <= high;
    };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters; 80
    // to BF never begin a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // Excludes overlong forms and UTF-16 surrogates.
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would decode to the surrogate 0xD800; the limit of 9F for the second byte rules
        // it out.
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0, a second byte below 90 would be an overlong form of a code point under
        // 0x10000; after F4, one above 8F would pass 0x10FFFF.
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// The two separators are missing here because splitting has already taken them out of a component.
bool is_windows_reserved_character(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' ||
           c == '|' || c == '?' || c == '*';
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

// The digits of COM and LPT ports: Windows reads the Latin-1 superscripts as digits too.
bool is_port_digit(std::string_view text) {
    return (text.size() == 1 && text[0] >= '0' && text[0] <= '9') || text == "\u00b9" ||
           text == "\u00b2" || text == "\u00b3";
}

// Strips the marker bits and joins the rest, six bits for each continuation byte: C3 A9 gives
// (0x03 << 6) | 0x29, which is 0xE9. A size other than 1 to 3 is read as four bytes.
char32_t decode_sequence(std::string_view sequence) {
    const auto byte = [&](std::size_t i) {
        return char32_t{static_cast<std::uint8_t>(sequence[i])};
    };
    switch (sequence.size()) {
        case 1:
            return byte(0);
        case 2:
            return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
    }
}

// A code point's simple upper case, from the generated table of runs, which lie apart in order.
char32_t simple_upper(char32_t c) {
    // The search finds the first run that begins after c, so the run before it is the only one
    // that can hold c. This needs the table sorted by first code point.
    const auto& runs = upper_case_table::kRuns;
    const auto after =
        std::upper_bound(runs.begin(), runs.end(), c,
                         [](char32_t code, const auto& run) { return code < run.first; });
    if (after == runs.begin()) {
        return c;
    }
    const auto& run = *(after - 1);
    // A stride of 2 means that only every other code point of the run has a mapping; those between
    // stay as they are.
    if (c > run.last || (c - run.first) % run.stride != 0) {
        return c;
    }
    // Computed in a signed type because an upper case often lies lower: 'a' (0x61) and a delta of
    // -32 give 'A' (0x41).
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

// The order matters: the device check comes last and sees the name as it will be stored. "NUL."
// has become "NUL_" by then and needs no prefix, while "nul.txt" becomes "_nul.txt". Different
// names can end up the same, as "a?" and "a*" both give "a_".
std::string make_storable(std::string component, bool windows_rules) {
    if (!windows_rules) {
        std::replace(component.begin(), component.end(), '\0', '_');
        return component;
    }
    std::replace_if(component.begin(), component.end(), is_windows_reserved_character, '_');
    // Windows drops trailing dots and spaces, which would turn ".. " into "..".
    for (auto it = component.rbegin(); it != component.rend() && (*it == '.' || *it == ' '); ++it) {
        *it = '_';
    }
    if (is_windows_device_name(component)) {
        component.insert(component.begin(), '_');
    }
    return component;
}

bool starts_with_drive(std::string_view name) {
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

}  // namespace

bool is_windows_device_name(std::string_view utf8_component) {
    // The stem ends at the first dot, not the last, so "nul.tar.gz" is a device name too.
    std::string_view stem = utf8_component.substr(0, utf8_component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equals_ignoring_case(stem, device)) {
            return true;
        }
    }
    // At least four bytes, not exactly four, since a superscript digit takes two in UTF-8. "COM10"
    // is no device, as "10" is not a single digit.
    return stem.size() >= 4 &&
           (equals_ignoring_case(stem.substr(0, 3), "COM") ||
            equals_ignoring_case(stem.substr(0, 3), "LPT")) &&
           is_port_digit(stem.substr(3));
}

std::string windows_upper_case(std::string_view utf8) {
    std::string upper;
    upper.reserve(utf8.size());
    while (!utf8.empty()) {
        const std::size_t length = valid_sequence_length(utf8);
        if (length == 0) {
            upper.push_back(utf8.front());
            utf8.remove_prefix(1);
            continue;
        }
        // The upper case may take a different number of bytes than the original, so the size
        // reserved above is only an estimate.
        append_utf8(upper, simple_upper(decode_sequence(utf8.substr(0, length))));
        utf8.remove_prefix(length);
    }
    return upper;
}

std::string cp437_to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // Through an unsigned type, since a negative char would spoil the index: 0x82 picks entry
        // 2, 0x00E9.
        const auto byte = static_cast<std::uint8_t>(c);
        append_utf8(text, byte < 0x80 ? char32_t{byte} : char32_t{kCp437UpperHalf[byte - 0x80]});
    }
    return text;
}

std::string repair_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = valid_sequence_length(bytes);
        // Only one byte is given up before scanning again, so a good character after a broken
        // sequence survives: E2 82 41 gives two replacement characters and "A".
        if (length == 0) {
            append_utf8(text, kReplacementCharacter);
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string decode_member_name(std::string_view raw_name, bool utf8_flag) {
    return utf8_flag ? repair_utf8(raw_name) : cp437_to_utf8(raw_name);
}

std::vector<std::string> member_path_components(std::string_view utf8_name, bool windows_rules) {
    // Dropped under either set of rules, and once only: "C:\a" and "C:a" both give "a".
    if (starts_with_drive(utf8_name)) {
        utf8_name.remove_prefix(2);
    }
    std::vector<std::string> components;
    while (!utf8_name.empty()) {
        const std::size_t end = utf8_name.find_first_of("/\\");
        const std::string_view component = utf8_name.substr(0, end);
        utf8_name.remove_prefix(end == std::string_view::npos ? utf8_name.size() : end + 1);
        // ".." is left out, not resolved: "a/../b" gives "a" and "b". A component such as ".. "
        // passes this test and becomes "___" under Windows rules; elsewhere it is an ordinary
        // name.
        if (component.empty() || component == "." || component == "..") {
            continue;
        }
        components.push_back(make_storable(std::string(component), windows_rules));
    }
    return components;
}

}  // namespace patch_app
