/*
 * Checks the text made from a byte count when it is rounded up and when it is cut down. One table
 * holds each count with both expected texts, and every row goes through explorer_size once per
 * rounding. Many rows sit on or one byte beside a point where the decimals or the unit change.
 */
#include "run/messages/size_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace patch_app::testing {
namespace {

// Sizes as Explorer writes them (three digits, cut off), with a needed size rounded up instead.
TEST(ExplorerSizeTest, ThreeDigitsInUnitsOf1024AsExplorerShowsThem) {
    constexpr std::uint64_t kKB = 1024;
    constexpr std::uint64_t kMB = 1024 * kKB;
    constexpr std::uint64_t kGB = 1024 * kMB;
    struct Case {
        std::uint64_t bytes;
        std::string up;
        std::string down;
    };
    // Above plain bytes, a unit is left once its number would need four digits, not at 1024: 1000
    // KB is 0.9765625 MB, so it reads 0.98 MB up and 0.97 MB down. One byte less is still cut to
    // 999 KB, while rounding up carries it into MB. The largest count stays in PB with five
    // digits.
    for (const Case& c :
         std::vector<Case>{{0, "0 字节", "0 字节"},
                           {1023, "1023 字节", "1023 字节"},
                           {kKB, "1.00 KB", "1.00 KB"},
                           {kKB + 1, "1.01 KB", "1.00 KB"},
                           {1536, "1.50 KB", "1.50 KB"},
                           {10 * kKB - 1, "10.0 KB", "9.99 KB"},
                           {10 * kKB, "10.0 KB", "10.0 KB"},
                           {100 * kKB - 1, "100 KB", "99.9 KB"},
                           {1000 * kKB - 1, "0.98 MB", "999 KB"},
                           {1000 * kKB, "0.98 MB", "0.97 MB"},
                           {2 * kMB - 1, "2.00 MB", "1.99 MB"},
                           {3 * kMB, "3.00 MB", "3.00 MB"},
                           {15 * kMB + kMB / 2, "15.5 MB", "15.5 MB"},
                           {5 * kGB, "5.00 GB", "5.00 GB"},
                           {123456789012, "115 GB", "114 GB"},
                           {2 * 1024 * kGB, "2.00 TB", "2.00 TB"},
                           {std::numeric_limits<std::uint64_t>::max(), "16384 PB", "16383 PB"}}) {
        EXPECT_EQ(explorer_size(c.bytes, SizeRounding::up), c.up) << c.bytes;
        EXPECT_EQ(explorer_size(c.bytes, SizeRounding::down), c.down) << c.bytes;
    }
}

}  // namespace
}  // namespace patch_app::testing
