#include "engine/code_page_text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace patch_app {
namespace {

// What both systems' conversions agree on: GBK's two-byte characters, and what no code page
// makes a character of.
TEST(CodePageTextTest, GbkReadsAsItsCharactersAndABrokenSequenceAsNothing) {
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"empty", "", std::string()},
        {"ASCII", "readme 1.0\r\n", std::string("readme 1.0\r\n")},
        {"GBK", "\xc3\xdc\xc2\xeb: \xb5\xda\xd2\xbb\xd0\xd0", std::string("密码: 第一行")},
        {"a lead byte at the end", "\xc3\xdc\xc2", std::nullopt},
        {"a lead byte before a byte no character has", std::string("\xc3\x7f", 2), std::nullopt},
        {"a lead byte before a line end", "\xc3\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chinese_code_page_to_utf8(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace patch_app
