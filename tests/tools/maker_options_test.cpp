/*
 * Checks how patch_maker's argument list becomes a MakerOptions and how the password is read from
 * a stream. Most tests extend one minimal valid list and look at the CommandLine that
 * parse_command_line returns: either it holds options, or its error text says what is wrong, or a
 * help or version flag is set. Errors are compared as fragments of the English texts, which is why
 * the fixture fixes the language.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_options.hpp"

namespace patch_app {
namespace {

// The smallest list that is accepted. It ends with a value and not with an --original, which
// matters to the --edition test below.
const std::vector<std::string> kRequired = {"--original", "o",   "--modded",        "m",
                                            "--out",      "out", "--password-file", "pw.txt"};

// Appends to a copy, so the shared list stays the same for each test.
std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> arguments = kRequired;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

class MakerOptionsTest : public ::testing::Test {
  protected:
    // Being a member, it is in force from before the test body until after it.
    ScopedMakerLanguage language_{MakerLanguage::english};
};

// Values may follow as a separate argument or after "=", and both forms are mixed here in one
// list.
TEST_F(MakerOptionsTest, ReadsEveryOptionInBothForms) {
    const CommandLine command_line = parse_command_line(
        with({"--title=标题", "--readme", "说明.txt", "--patch-name=p.dat", "--default-source-dir",
              "../data", "--default-target-dir=../mod"}));
    // This has to be an ASSERT: the next line dereferences the optional, which must not be empty.
    ASSERT_TRUE(command_line.options) << command_line.error;
    const MakerOptions& options = *command_line.options;
    EXPECT_EQ(options.original_dir, "o");
    EXPECT_EQ(options.modded_dir, "m");
    EXPECT_EQ(options.out_dir, "out");
    EXPECT_EQ(options.password_file, "pw.txt");
    EXPECT_EQ(options.patch_title, "标题");
    // Compared as UTF-8, since a path's plain string form depends on the platform's encoding.
    EXPECT_EQ(path_to_utf8(*options.readme_path), "说明.txt");
    EXPECT_EQ(options.patch_filename, "p.dat");
    EXPECT_EQ(options.default_source_dir, "../data");
    EXPECT_EQ(options.default_target_dir, "../mod");
}

TEST_F(MakerOptionsTest, DefaultsWhereNothingIsGiven) {
    const CommandLine command_line = parse_command_line(kRequired);
    ASSERT_TRUE(command_line.options);
    // The default title is Chinese even though the messages are set to English: it does not follow
    // the message language.
    EXPECT_EQ(command_line.options->patch_title, "补丁应用工具");
    EXPECT_EQ(command_line.options->patch_filename, "patch.dat");
    EXPECT_FALSE(command_line.options->readme_path);
    EXPECT_FALSE(command_line.options->default_source_dir);
}

TEST_F(MakerOptionsTest, RefusesIncompleteOrUnknownArguments) {
    const struct {
        std::vector<std::string> arguments;
        std::string error_part;
    } cases[] = {
        {{"--original", "o"}, "missing --modded, --out, --password-file"},
        {with({"--password", "secret"}), "never given on the command line"},
        {with({"--password=secret"}), "never given on the command line"},
        {with({"--colour", "red"}), "unknown argument '--colour'"},
        {with({"--title"}), "--title needs a value"},
        {with({"--title="}), "not empty"},
    };
    for (const auto& [arguments, error_part] : cases) {
        const CommandLine command_line = parse_command_line(arguments);
        EXPECT_FALSE(command_line.options);
        EXPECT_NE(command_line.error.find(error_part), std::string::npos) << command_line.error;
    }
    // Help and version are recognised without complete options, but only where an option may
    // stand. In "--title --version" the second word is the title's value, so the version flag
    // stays unset.
    EXPECT_TRUE(parse_command_line(with({"--help"})).help);
    // asked for beside other options, even ones that are not complete yet
    EXPECT_TRUE(parse_command_line({"--lang", "zh", "--help"}).help);
    EXPECT_TRUE(parse_command_line({"--lang", "zh", "--version"}).version);
    EXPECT_TRUE(parse_command_line({"--original", "o", "--version"}).version);
    EXPECT_FALSE(parse_command_line({"--title", "--version"}).version);
}

// The first --original and its edition fill original_dir and edition_name; later pairs are
// appended to other_editions in the order given. Here "o" becomes Steam, and the list then holds p
// with 光盘版 and q with GOG.
TEST_F(MakerOptionsTest, EachFurtherOriginalIsAnEditionNamedRightAfterIt) {
    const CommandLine named =
        parse_command_line({"--original", "o", "--edition", "Steam", "--modded", "m",
                            "--original=p", "--edition=光盘版", "--original", "q", "--edition",
                            "GOG", "--out", "out", "--password-file", "pw.txt"});
    ASSERT_TRUE(named.options) << named.error;
    EXPECT_EQ(named.options->original_dir, "o");
    EXPECT_EQ(named.options->edition_name, "Steam");
    EXPECT_EQ(named.options->other_editions, (std::vector<Edition>{{"p", "光盘版"}, {"q", "GOG"}}));
    // The name lands after pw.txt, so it does not directly follow the --original it would belong
    // to.
    const CommandLine one = parse_command_line(with({"--edition", "Steam"}));
    EXPECT_FALSE(one.options) << "--edition after --password-file's value";

    // An edition name must come directly after its folder: a second --edition or a --no-app in
    // between is refused. With two originals both need names, and the names must differ.
    const struct {
        std::vector<std::string> arguments;
        std::string error_part;
    } cases[] = {
        {{"--edition", "A", "--original", "o"}, "right after the --original DIR it names"},
        {{"--original", "o", "--edition", "A", "--edition", "B"}, "right after the --original"},
        {{"--original", "o", "--no-app", "--edition", "A"}, "right after the --original"},
        {{"--original", "o", "--edition", "A", "--original", "p"}, "each needs an --edition NAME"},
        {{"--original", "o", "--original", "p", "--edition", "B"}, "each needs an --edition NAME"},
        {{"--original", "o", "--edition", "A", "--original", "p", "--edition", "A"},
         "two editions are named 'A'"},
    };
    for (const auto& [arguments, error_part] : cases) {
        std::vector<std::string> all = arguments;
        // Adding the other required options leaves the edition mistake as the only reason for a
        // refusal.
        all.insert(all.end(), {"--modded", "m", "--out", "out", "--password-file", "pw.txt"});
        const CommandLine command_line = parse_command_line(all);
        EXPECT_FALSE(command_line.options) << ::testing::PrintToString(arguments);
        EXPECT_NE(command_line.error.find(error_part), std::string::npos) << command_line.error;
    }
}

// The line ending, LF or CRLF, and a leading UTF-8 byte order mark are removed, but spaces are
// kept: "密码 with spaces " keeps its last one.
TEST_F(MakerOptionsTest, PasswordIsTheFirstLineWithoutItsEnd) {
    const struct {
        std::string input;
        std::string password;
    } cases[] = {
        {"secret\n", "secret"},
        {"secret", "secret"},
        {"secret\r\nsecond line\n", "secret"},
        {"\xEF\xBB\xBF密码 with spaces \n", "密码 with spaces "},
    };
    for (const auto& [input, password] : cases) {
        std::istringstream in(input);
        EXPECT_EQ(read_password(in), password);
    }
    // An empty first line is refused, whatever its ending. So is invalid UTF-8: the byte C3 needs
    // a continuation byte from 80 to BF after it, and 28 is not one.
    for (const std::string input : {"", "\n", "\r\n", "\xC3\x28\n"}) {
        std::istringstream in(input);
        EXPECT_THROW(read_password(in), PatchMakerError) << input;
    }
}

}  // namespace
}  // namespace patch_app
