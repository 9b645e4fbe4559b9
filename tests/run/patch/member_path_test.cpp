/*
 * Checks how raw ZIP member names become UTF-8 text and then path components below a folder, and
 * how text is folded to upper case as Windows folds it. The UTF-8 flag decides how the bytes are
 * decoded. The second argument of member_path_components switches the Windows naming rules on or
 * off, so both sets of rules are tested on any system. All of it is text in and text out, with no
 * files.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "run/patch/member_path.hpp"

namespace patch_app {
namespace {

// One byte becomes one character, which may take two or three bytes in UTF-8; the lower half is
// ASCII and stays as it is.
TEST(MemberNameTest, CodePage437UpperHalfBecomesTheRightCharacters) {
    EXPECT_EQ(cp437_to_utf8("\x80"), "Ç");
    EXPECT_EQ(cp437_to_utf8("\x81\x8e\x99\x9a"), "üÄÖÜ");
    EXPECT_EQ(cp437_to_utf8("\xe1\xe3\xb0\xc9\xfe"), "ßπ░╔■");
    EXPECT_EQ(cp437_to_utf8("\xff"), "\u00a0");
    EXPECT_EQ(cp437_to_utf8("plain/name.txt"), "plain/name.txt");
}

TEST(MemberNameTest, FlagChoosesTheEncoding) {
    // The same two bytes are one character in UTF-8 but two in code page 437, where 0xC3 is "├"
    // and 0x87 is "ç".
    const std::string bytes = "\xc3\x87.txt";  // "Ç.txt" in UTF-8
    EXPECT_EQ(decode_member_name(bytes, true), "Ç.txt");
    EXPECT_EQ(decode_member_name(bytes, false), "├ç.txt");
}

TEST(MemberNameTest, InvalidUtf8BytesBecomeReplacementCharacters) {
    EXPECT_EQ(repair_utf8("中文"), "中文");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(repair_utf8("a\xff"
                          "b"),
              "a\uFFFDb");
    // Each bad byte gets a replacement of its own, so two bytes give two marks and three give
    // three.
    EXPECT_EQ(repair_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong '/'
    EXPECT_EQ(repair_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(repair_utf8("\xe4\xb8"), "\uFFFD\uFFFD");            // cut short
    EXPECT_EQ(repair_utf8("\xf0\x9f\x98\x80"), "\U0001F600");
}

// A raw member name and the parts expected from it; an empty list means that nothing is left to
// write.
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

// Climbing parts are dropped, not resolved: "a/../../b.txt" keeps its "a". One letter and a colon
// at the start is a drive and goes, while "ab:c" is a name and stays. The explicit length of 8
// carries the NUL into the string, where it becomes an underscore.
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
    // One underscore for each character: the six after the "d" give six.
    EXPECT_EQ(member_path_components("ab:c/d?<>|\"*.txt", true), (Parts{"ab_c", "d______.txt"}));
    // Trailing dots and spaces are replaced too, so ".. " turns into three underscores, a plain
    // name, instead of being dropped as a climb.
    EXPECT_EQ(member_path_components(".. /x", true), (Parts{"___", "x"}));
    EXPECT_EQ(member_path_components("name. ", true), (Parts{"name__"}));
    // A device name gets an underscore in front, with or without an extension and in any part of
    // the path; "console" only begins like one.
    EXPECT_EQ(member_path_components("CON/aux.txt/com1/LPT9.log/console", true),
              (Parts{"_CON", "_aux.txt", "_com1", "_LPT9.log", "console"}));
    EXPECT_EQ(member_path_components("C:\\..\\tab\there", true), (Parts{"tab_here"}));
}

// Windows still opens a device under these names: a superscript digit counts as one, spaces
// before the extension are dropped, and the console has names of its own.
TEST(MemberPathWindowsRulesTest, EveryNameWindowsTakesForADeviceIsMadeAFile) {
    for (const std::string name :
         {"CON .txt", "nul  .tar.gz", "COM\u00b9", "com\u00b2.log", "LPT\u00b3", "lpt\u00b9.txt",
          "COM0", "lpt0.bin", "CONIN$", "conout$.txt", "AUX", "prn.dat", "Com7"}) {
        // The prefix belongs to the Windows rules; with them off, the next check expects the same
        // name untouched.
        EXPECT_EQ(member_path_components("sub/" + name, true), (Parts{"sub", "_" + name})) << name;
        EXPECT_EQ(member_path_components(name + "/x", false), (Parts{name, "x"})) << name;
    }
    // Close to device names but not among them: two digits, a leading space, full-width letters or
    // a missing "$".
    for (const std::string name :
         {"CONSOLE", "COM10", "COM", "LPT\u00b4", "COM\u00b9\u00b9", "xCON", "CON_", " CON",
          "\uff23\uff2f\uff2e", "CONIN", "conout"}) {
        EXPECT_EQ(member_path_components(name, true), (Parts{name})) << name;
    }
}

// Windows compares names letter by letter in upper case.
TEST(WindowsUpperCaseTest, FoldsTheLettersWindowsFolds) {
    // Characters map one to one, so "ß" stays since its capital form would be two letters. Some
    // capitals lie in another block: U+00FF becomes U+0178, and U+017F becomes a plain "S".
    for (const auto& [text, upper] : std::vector<std::pair<std::string, std::string>>{
             {"abc-xyz_09.txt", "ABC-XYZ_09.TXT"},
             {"\u00e9t\u00e9 \u00e0 \u00fe\u00ff \u00b5",
              "\u00c9T\u00c9 \u00c0 \u00de\u0178 \u039c"},
             {"\u00df\u00f7\u00d7", "\u00df\u00f7\u00d7"},  // no single capital; signs
             {"\u0101\u0107\u0131\u0133\u013a\u0142\u014b\u0151\u017a\u017e\u017f",
              "\u0100\u0106I\u0132\u0139\u0141\u014a\u0150\u0179\u017dS"},
             {"\u03b1\u03c9\u03c2\u03ac\u03ce\u03ca\u03d0\u03f2",
              "\u0391\u03a9\u03a3\u0386\u038f\u03aa\u0392\u03f9"},
             {"\u0430\u044f\u0451\u045f\u0491\u04cf\u04e9\u0511",
              "\u0410\u042f\u0401\u040f\u0490\u04c0\u04e8\u0510"},
             {"\uff41\uff5a\uff10", "\uff21\uff3a\uff10"},
             // beyond the blocks above: Latin Extended-B with its title-case letters, Armenian,
             // Georgian, Cherokee, Glagolitic, Deseret and other scripts of the whole table
             {"\u01c6\u01c5\u0180\u01dd\u0250", "\u01c4\u01c4\u0243\u018e\u2c6f"},
             {"\u0561\u0586\u10d0\u1e01\u1f00\u1fb3\u2170\u24d0",
              "\u0531\u0556\u1c90\u1e00\u1f08\u1fbc\u2160\u24b6"},
             {"\uab70\u2c30\ua641\U00010428\U0001e922", "\u13a0\u2c00\ua640\U00010400\U0001e900"},
             {"\u4e2d\u6587 \U0001f600 ABC", "\u4e2d\u6587 \U0001f600 ABC"},
         }) {
        EXPECT_EQ(windows_upper_case(text), upper) << text;
        // Folding twice must equal folding once, or two spellings of one name might not compare
        // equal.
        EXPECT_EQ(windows_upper_case(upper), upper) << upper;
    }
}

}  // namespace
}  // namespace patch_app
