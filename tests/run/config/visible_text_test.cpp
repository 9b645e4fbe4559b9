#include "run/config/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace patch_app::testing {
namespace {

TEST(VisibleTextTest, WhatCouldActOnATerminalIsEscapedAndTheRestStays) {
    const struct {
        std::string text;
        std::string escaped;      // line breaks escaped
        std::string kept_breaks;  // line breaks kept; empty: the same as escaped
    } cases[] = {
        {"汉化补丁 v1.2 (C:\\游戏\\data)", "汉化补丁 v1.2 (C:\\游戏\\data)", ""},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J", ""},
        {std::string("a\rb\tc\0d\x7f", 8), "a\\rb\\tc\\x00d\\x7f", ""},
        {"one\ntwo\n", "one\\ntwo\\n", "one\ntwo\n"},
        // C1 controls, one of them the terminal's one-byte CSI, as UTF-8
        {"\xC2\x80\xC2\x9B"
         "1m\xC2\x9F\xC2\xA0",
         "\\u0080\\u009b1m\\u009f\xC2\xA0", ""},
        // text turned backwards, and line and paragraph separators
        {"\xE2\x80\xAE"
         "cod.exe\xE2\x81\xA6\xE2\x80\xA8\xE2\x80\xA9",
         "\\u202ecod.exe\\u2066\\u2028\\u2029", ""},
        // bytes that are no UTF-8: stray, cut off, overlong, surrogate, beyond U+10FFFF
        {"\xff\xfe", "\\xff\\xfe", ""},
        {"ok \xE4\xB8", "ok \\xe4\\xb8", ""},
        {"\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf", ""},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80", ""},
        {"\xF4\x90\x80\x80\xF0\x9F\x98\x80", "\\xf4\\x90\\x80\\x80\xF0\x9F\x98\x80", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible_text(c.text), c.escaped) << c.escaped;
        EXPECT_EQ(visible_text(c.text, LineBreaks::kept),
                  c.kept_breaks.empty() ? c.escaped : c.kept_breaks)
            << c.escaped;
    }
}

TEST(VisibleTextTest, UnicodeIsToldFromOtherBytes) {
    for (const std::string text : {"", "汉化补丁 \x1b\x7f\xC2\x80", "\xF0\x9F\x98\x80"}) {
        EXPECT_TRUE(is_utf8(text)) << visible_text(text);
    }
    // GBK, stray, cut off, overlong, surrogate, beyond U+10FFFF
    for (const std::string text : {"\xD3\xCE\xCF\xB7", "\xff", "ok \xE4\xB8", "\xC0\xAF",
                                   "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(is_utf8(text)) << visible_text(text);
    }
}

}  // namespace
}  // namespace patch_app::testing
