/*
 * Formats a byte count in the style of Explorer, with the largest fitting unit and about three
 * digits, rounded up or down as the caller asks. It tries each unit with two, one and no decimals
 * and returns the first form that is short enough.
 */
#include "run/messages/size_text.hpp"

#include <array>

namespace patch_app {

std::string explorer_size(std::uint64_t bytes, SizeRounding rounding) {
    constexpr std::uint64_t kKilo = 1024;
    if (bytes < kKilo) {
        return std::to_string(bytes) + " 字节";
    }
    static constexpr std::array<const char*, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
    static constexpr std::array<std::uint64_t, 3> kScales = {100, 10, 1};  // 2, 1, 0 decimals
    for (std::size_t unit = 0; unit < kUnits.size(); ++unit) {
        const std::uint64_t unit_size = std::uint64_t{1} << (10 * (unit + 1));
        const std::uint64_t whole = bytes / unit_size;
        const std::uint64_t rest = bytes % unit_size;
        for (std::size_t decimals = 0; decimals < kScales.size(); ++decimals) {
            const std::uint64_t scale = kScales[decimals];
            // PB without decimals accepts any size, which is why the loops always return.
            const bool last = unit + 1 == kUnits.size() && scale == 1;
            if (whole >= 1000 && !last) {
                continue;
            }
            // rest < 2^50, so a hundred times it still fits
            std::uint64_t value = whole * scale + rest * scale / unit_size;
            if (rounding == SizeRounding::up && rest * scale % unit_size != 0) {
                ++value;
            }
            // three digits at most, as Explorer shows; more move on to fewer decimals
            if (value >= 1000 && !last) {
                // Rounding can add a digit: 10239 bytes rounded up make 1000 hundredths of a KB,
                // so the next pass gives "10.0 KB".
                continue;
            }
            std::string text = std::to_string(value / scale);
            if (scale > 1) {
                std::string fraction = std::to_string(value % scale);
                // Zeros lost in the number are put back: 105 hundredths leave 5, which has to read
                // "1.05".
                fraction.insert(0, std::to_string(scale).size() - 1 - fraction.size(), '0');
                text += "." + fraction;
            }
            return text + " " + kUnits[unit];
        }
    }
    return {};  // not reached: the last unit takes every size
}

}  // namespace patch_app
