/*
 * Checks how the name of an archive member turns into text and then into path components below a
 * folder. First the raw bytes are decoded, as UTF-8 or as code page 437 depending on a flag, with
 * invalid UTF-8 replaced. Then the text is split, and whatever could lead out of the folder is
 * dropped. A second argument switches on the stricter naming rules of Windows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/member_path.hpp"

namespace patch_app {
namespace {

TEST(MemberNameTest, CodePage437UpperHalfBecomesTheRightCharacters) {
    EXPECT_EQ(cp437_to_utf8("\x80"), "Ç");
    EXPECT_EQ(cp437_to_utf8("\x81\x8e\x99\x9a"), "üÄÖÜ");
    EXPECT_EQ(cp437_to_utf8("\xe1\xe3\xb0\xc9\xfe"), "ßπ░╔■");
    EXPECT_EQ(cp437_to_utf8("\xff"), "\u00a0");
    EXPECT_EQ(cp437_to_utf8("plain/name.txt"), "plain/name.txt");
}

TEST(MemberNameTest, FlagChoosesTheEncoding) {
    // The same two bytes are one character in UTF-8 but two in code page 437, so the flag alone
    // decides the name.
    const std::string bytes = "\xc3\x87.txt";  // "Ç.txt" in UTF-8
    EXPECT_EQ(decode_member_name(bytes, true), "Ç.txt");
    EXPECT_EQ(decode_member_name(bytes, false), "├ç.txt");
}

TEST(MemberNameTest, InvalidUtf8BytesBecomeReplacementCharacters) {
    EXPECT_EQ(repair_utf8("中文"), "中文");
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(repair_utf8("a\xff"
                          "b"),
              "a\uFFFDb");
    // Each byte of an invalid sequence gets its own replacement character: two for this one, three
    // for the surrogate.
    EXPECT_EQ(repair_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong '/'
    EXPECT_EQ(repair_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(repair_utf8("\xe4\xb8"), "\uFFFD\uFFFD");            // cut short
    EXPECT_EQ(repair_utf8("\xf0\x9f\x98\x80"), "\U0001F600");
}

struct ComponentsCase {
    std::string name;
    std::vector<std::string> components;
};

class MemberPathTest : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(MemberPathTest, StaysInsideTheFolder) {
    EXPECT_EQ(member_path_components(GetParam().name, false), GetParam().components)
        << GetParam().name;
}

using Parts = std::vector<std::string>;

// A ".." is dropped, not resolved, so "a/../../b.txt" keeps its "a". A single letter with a colon
// at the start goes as a drive, while "ab:c" stays. The explicit length 8 carries the NUL byte
// into the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberPathTest,
    ::testing::Values(
        ComponentsCase{"a/b/c.txt", Parts{"a", "b", "c.txt"}},
        ComponentsCase{"folder/", Parts{"folder"}}, ComponentsCase{"../../x.txt", Parts{"x.txt"}},
        ComponentsCase{"a/../../b.txt", Parts{"a", "b.txt"}},
        ComponentsCase{"/etc/passwd", Parts{"etc", "passwd"}},
        ComponentsCase{"//server/share/x", Parts{"server", "share", "x"}},
        ComponentsCase{"C:\\Windows\\x.dll", Parts{"Windows", "x.dll"}},
        ComponentsCase{"C:x.txt", Parts{"x.txt"}}, ComponentsCase{"\\\\..\\y.txt", Parts{"y.txt"}},
        ComponentsCase{"sub\\file.txt", Parts{"sub", "file.txt"}},
        ComponentsCase{"./a//./b", Parts{"a", "b"}}, ComponentsCase{"..", Parts{}},
        ComponentsCase{"", Parts{}}, ComponentsCase{std::string("nul\0byte", 8), Parts{"nul_byte"}},
        ComponentsCase{"ab:c/d?.txt", Parts{"ab:c", "d?.txt"}}));

TEST(MemberPathWindowsRulesTest, ReplacesWhatWindowsNamesCannotHold) {
    // Replacement is one for one: the six forbidden characters after the d become six underscores.
    EXPECT_EQ(member_path_components("ab:c/d?<>|\"*.txt", true), (Parts{"ab_c", "d______.txt"}));
    // With the space behind it this is not "..", so it is kept as a component, and its trailing
    // dots and spaces become underscores.
    EXPECT_EQ(member_path_components(".. /x", true), (Parts{"___", "x"}));
    EXPECT_EQ(member_path_components("name. ", true), (Parts{"name__"}));
    // Reserved device names count in either case and with an ending too, but must match in full,
    // which is why "console" stays.
    EXPECT_EQ(member_path_components("CON/aux.txt/com1/LPT9.log/console", true),
              (Parts{"_CON", "_aux.txt", "_com1", "_LPT9.log", "console"}));
    EXPECT_EQ(member_path_components("C:\\..\\tab\there", true), (Parts{"tab_here"}));
}

}  // namespace
}  // namespace patch_app
