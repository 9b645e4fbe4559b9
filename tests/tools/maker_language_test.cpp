/*
 * Checks which language patch_maker speaks and that its texts agree in Chinese and English. The
 * first tests call the library directly: locale variables give a system language, the argument
 * list may override it, and a template gets its values filled in. The later ones need a POSIX
 * shell and wait statuses, so they are left out on Windows; they start the real program through
 * MakerProgramTest::run and judge its exit status, its two output streams and the folder it
 * leaves. In them 0 means success, 1 a run that was refused, and 2 arguments that cannot be
 * accepted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "tools/maker_messages.hpp"
#include "tools/maker_options.hpp"
#include "tools/maker_test_support.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace patch_app::testing {
namespace {

constexpr MakerLanguage zh = MakerLanguage::chinese;
constexpr MakerLanguage en = MakerLanguage::english;

// The first variable that is neither unset nor empty decides alone, in the order LC_ALL,
// LC_MESSAGES, LANG. With "", "C.UTF-8" and "zh_CN.UTF-8" the empty LC_ALL is passed over and
// LC_MESSAGES settles on English, so LANG is not consulted. A zh locale of whatever region or
// encoding gives Chinese; the rest, and no setting at all, give English.
TEST(MakerLanguageTest, SystemLanguageFromTheLocaleVariables) {
    const struct {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        MakerLanguage expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, en},
        {nullptr, nullptr, "zh_CN.UTF-8", zh},
        {nullptr, nullptr, "zh", zh},
        {"", "", "zh_TW.UTF-8", zh},
        {nullptr, nullptr, "en_US.UTF-8", en},
        {"C", nullptr, "zh_CN.UTF-8", en},
        {"POSIX", "zh_CN.UTF-8", "zh_CN.UTF-8", en},
        {"", "C.UTF-8", "zh_CN.UTF-8", en},
        {nullptr, "zh_CN.GB18030", "en_US.UTF-8", zh},
        {"zh_HK.UTF-8", "en_US.UTF-8", nullptr, zh},
        {nullptr, nullptr, "de_DE.UTF-8", en},
    };
    for (const auto& c : cases) {
        // A null is printed as "unset" so that a failing row can be told from one where the
        // variable is set but empty.
        EXPECT_EQ(language_of_locale_variables(c.lc_all, c.lc_messages, c.lang), c.expected)
            << (c.lc_all ? c.lc_all : "unset") << " / " << (c.lc_messages ? c.lc_messages : "unset")
            << " / " << (c.lang ? c.lang : "unset");
    }
}

// A missing or unknown language value leaves the system's choice in place, because choose_language
// only picks a language and has no way to report an error. In the last row --title takes "--lang"
// as its value and --out takes "en", which leaves no language option.
TEST(MakerLanguageTest, LangOptionOverridesTheSystem) {
    const struct {
        std::vector<std::string> arguments;
        MakerLanguage system;
        MakerLanguage expected;
    } cases[] = {
        {{}, zh, zh},
        {{}, en, en},
        {{"--lang", "en"}, zh, en},
        {{"--lang=zh"}, en, zh},
        {{"--out", "x", "--lang", "zh", "--no-app"}, en, zh},
        {{"--lang", "fr"}, zh, zh},  // refused later, in the system's language
        {{"--lang"}, en, en},
        {{"--title", "--lang", "--out", "en"}, zh, zh},  // a value, not the option
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_language(c.arguments, c.system), c.expected)
            << ::testing::PrintToString(c.arguments);
    }
}

// The loop needs the MakerText values to run without gaps from 0 up to count_, which serves as the
// end marker and has no text itself. A new text placed before count_ is therefore covered without
// touching this test.
TEST(MakerLanguageTest, EveryTextHasBothLanguagesWithTheSamePlaceholders) {
    const std::regex placeholder(R"(\{[a-z_]+\})");
    const auto placeholders = [&](std::string_view text) {
        // A set ignores order and repetition, so a translation may move a placeholder or use it
        // twice, but may not drop, add or rename one.
        std::set<std::string> found;
        // The regex iterators work on std::string iterators and point into this copy, so it has to
        // outlive the loop.
        const std::string copy(text);
        for (auto it = std::sregex_iterator(copy.begin(), copy.end(), placeholder);
             it != std::sregex_iterator(); ++it) {
            found.insert(it->str());
        }
        return found;
    };
    for (int i = 0; i < static_cast<int>(MakerText::count_); ++i) {
        const auto key = static_cast<MakerText>(i);
        const std::string_view chinese = maker_template(key, zh);
        const std::string_view english = maker_template(key, en);
        EXPECT_FALSE(chinese.empty()) << i;
        EXPECT_FALSE(english.empty()) << i;
        // Equal texts count as a forgotten translation, so a text that reads the same in both
        // languages would fail here.
        EXPECT_NE(chinese, english) << i;
        EXPECT_EQ(placeholders(chinese), placeholders(english)) << i << ": " << english;
    }
}

TEST(MakerLanguageTest, ValuesGoInAsTheyAre) {
    // The value itself contains "{file}" and "{x}". Both must come out untouched, which shows that
    // an inserted value is not searched for placeholders again; otherwise a file name with braces
    // would be altered in the message.
    const ScopedMakerLanguage chinese(zh);
    EXPECT_EQ(maker_text(MakerText::readme_unreadable, {{"file", "{file}/说明{x}.txt"}}),
              "无法读取说明文件 “{file}/说明{x}.txt”");
    // This second scope opens while the Chinese one is still alive, and the newer one decides the
    // language of the next text.
    const ScopedMakerLanguage english(en);
    // Values are matched by name and not by position: offset is passed first, yet the text uses
    // file first. The lone brace in "a{b" is kept as well.
    EXPECT_EQ(maker_text(MakerText::output_file_differs, {{"offset", "7"}, {"file", "a{b"}}),
              "'a{b' differs from the modded file at byte 7");
}

#ifndef _WIN32
// The program itself, started as an author would, with the language settings each case names.
class MakerProgramTest : public MakerTest {
  protected:
    struct Result {
        // The program's exit status, or -1 when the command did not end by a normal exit, which
        // matches none of the statuses expected here.
        int status;
        std::string out;
        std::string err;
    };

    void SetUp() override {
        MakerTest::SetUp();
        // The same name with different bytes gives the patch exactly one changed file. The
        // password file lies outside both folders, so it is not part of the comparison.
        write_file(original_dir() / "a.txt", "a");
        write_file(modded_dir() / "a.txt", "b");
        write_file(path("password.txt"), "open-sesame-2024\n");
    }

    // Runs program with arguments after clearing every locale variable and setting environment
    // ("NAME=value ...").
    Result run(const std::string& environment, const std::string& arguments,
               const std::string& program = PATCH_MAKER_PROGRAM) const {
        // Program and output paths stand in single quotes and so must not contain one. The
        // arguments are left bare for the shell to split, which means callers quote their own
        // paths. Input comes from /dev/null so that a program asking for input meets the end of
        // file instead of hanging the test. Each run overwrites out.txt and err.txt.
        const std::string command = "env -u LC_ALL -u LC_MESSAGES -u LANG " + environment + " '" +
                                    program + "' " + arguments + " >'" + path("out.txt").string() +
                                    "' 2>'" + path("err.txt").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only
        // after WIFEXITED has confirmed a normal exit.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path("out.txt")),
                read_file(path("err.txt"))};
    }

    // The default "dist" is the folder out_dir() names, so tests that keep it can inspect the
    // result there. A second successful run in the same test needs another name, since a filled
    // folder is refused.
    std::string make_arguments(const std::string& out = "dist") const {
        return "--original '" + original_dir().string() + "' --modded '" + modded_dir().string() +
               "' --out '" + path(out).string() + "' --password-file '" +
               path("password.txt").string() + "'";
    }

    // A copy of patch_maker in a folder of its own, with a tool's program beside it or not.
    std::string program_in_folder(bool with_app) const {
        const fs::path folder = path("kit");
        fs::create_directories(folder);
        // copy_file throws when the target exists, so this can be called once per test. Running
        // the copy gives the test full control over what lies beside the program.
        fs::copy_file(PATCH_MAKER_PROGRAM, folder / "patch_maker");
        if (with_app) {
            write_file(folder / "patch_app.exe", "MZ the tool");
            write_file(folder / "LICENSE.txt", "the licence");
            write_file(folder / "THIRD_PARTY_NOTICES.txt", "the notices");
        }
        return (folder / "patch_maker").string();
    }
};

TEST_F(MakerProgramTest, SpeaksTheSystemsLanguageUnlessToldOtherwise) {
    const struct {
        std::string environment;
        std::string arguments;
        MakerLanguage expected;
    } cases[] = {
        {"", "", en},
        {"LANG=zh_CN.UTF-8", "", zh},
        {"LC_ALL=C LANG=zh_CN.UTF-8", "", en},
        {"LC_MESSAGES=zh_TW.UTF-8 LANG=en_US.UTF-8", "", zh},
        {"LANG=zh_CN.UTF-8", "--lang en", en},
        {"LANG=en_US.UTF-8", "--lang=zh", zh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments);
        // Only --original is given, so the run stops at the argument check and never needs the
        // folder "o" to exist. The missing options are named in the chosen language, followed by
        // the usage text.
        const Result usage_error = run(c.environment, c.arguments + " --original o");
        EXPECT_EQ(usage_error.status, 2);
        // Errors belong on stderr and requested help on stdout, so each kind of run must leave the
        // other stream empty.
        EXPECT_EQ(usage_error.out, "");
        EXPECT_NE(usage_error.err.find(c.expected == zh ? "patch_maker: 缺少 --modded, --out"
                                                        : "patch_maker: missing --modded, --out"),
                  std::string::npos)
            << usage_error.err;
        EXPECT_NE(
            usage_error.err.find(c.expected == zh ? "用法：patch_maker" : "Usage: patch_maker"),
            std::string::npos);

        const Result help = run(c.environment, c.arguments + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // The spaces between option and description are part of the match, so a change to the help
        // text's column width has to be made here too.
        EXPECT_NE(help.out.find(c.expected == zh ? "--no-app                不放入补丁应用工具"
                                                 : "--no-app                leave the tool's"),
                  std::string::npos)
            << help.out;
    }
    // The last case lacks required options, yet --version still succeeds: it is answered before
    // completeness is checked.
    for (const char* arguments : {"--version", "--lang zh --version", "--original o --version"}) {
        const Result version = run("LANG=zh_CN.UTF-8", arguments);
        EXPECT_EQ(version.status, 0) << arguments;
        EXPECT_TRUE(version.out.starts_with("patch_maker ")) << arguments << ": " << version.out;
        EXPECT_EQ(version.err, "") << arguments;
    }
    // An unknown language cannot be used for its own error message, so the refusal comes in the
    // system's language, here Chinese.
    const Result unknown = run("LANG=zh_CN.UTF-8", "--lang fr");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--lang 只能是 zh 或 en，不能是 “fr”"), std::string::npos);
}

TEST_F(MakerProgramTest, SuccessAndFailureInEitherLanguage) {
    const struct {
        MakerLanguage language;
        // The message fragments are split where the distribution folder's path stands, because
        // that path differs from run to run.
        std::vector<std::string> success;
        std::vector<std::string> failure;
    } cases[] = {
        {zh,
         {"正在比较原始目录和 MOD 目录...\n", "正在自检补丁：像用户那样把它应用到原始目录...\n",
          "补丁发布包已生成：“", "”。请把 patch_app 程序放进去。\n", "不能为补丁内容保密"},
         {"patch_maker: 发布包文件夹 “",
          "” 已存在且不是空文件夹。请换一个新的或空的文件夹（不会覆盖任何已有文件）。",
          "\n未写入任何文件。\n"}},
        {en,
         {"Comparing the original and the modded folder...\n",
          "Checking the patch: applying it to the original folder as a user would...\n",
          "The distribution is ready in '", "'. Add the patch_app program to it.\n",
          "it keeps nothing secret"},
         {"patch_maker: The distribution folder '", "' already exists and is not an empty folder",
          "\nNothing was written.\n"}},
    };
    for (const auto& c : cases) {
        const std::string lang = c.language == zh ? "zh" : "en";
        SCOPED_TRACE(lang);
        // A folder for each language keeps the second case from being refused because of what the
        // first one wrote.
        const std::string out = "dist-" + lang;
        const Result success = run("", "--lang " + lang + " --no-app " + make_arguments(out));
        EXPECT_EQ(success.status, 0) << success.err;
        // Progress and the closing message go to stderr too, leaving stdout empty even on success.
        EXPECT_EQ(success.out, "");
        for (const std::string& part : c.success) {
            EXPECT_NE(success.err.find(part), std::string::npos) << part << "\n" << success.err;
        }
        // nothing of the other language, the closing note included
        EXPECT_EQ(success.err.find(c.language == zh ? "Note:" : "注意"), std::string::npos)
            << success.err;
        // The same command again, now failing because the first run has filled the folder. This is
        // how the refusal is provoked without preparing a folder by hand.
        const Result failure = run("", "--lang " + lang + " --no-app " + make_arguments(out));
        EXPECT_EQ(failure.status, 1);
        EXPECT_EQ(failure.out, "");
        for (const std::string& part : c.failure) {
            EXPECT_NE(failure.err.find(part), std::string::npos) << part << "\n" << failure.err;
        }
    }
}

TEST_F(MakerProgramTest, NamedToolProgramGoesInUnderItsOwnName) {
    // The content is no real executable, only bytes to recognise after copying. The Chinese name
    // also checks that a UTF-8 path survives the command line and the copying.
    write_file(path("build/我的工具.exe"), "MZ named tool");
    const Result result = run("", "--lang en " + make_arguments() + " --app '" +
                                      path("build/我的工具.exe").string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    // the licence files come from beside patch_maker, as the build folder has them
    EXPECT_EQ(list_tree(out_dir()),
              (std::vector<std::string>{"LICENSE.txt", "THIRD_PARTY_NOTICES.txt", "patch.dat",
                                        "patch_app_config.json", "我的工具.exe"}));
    EXPECT_EQ(read_file(out_dir() / "我的工具.exe"), "MZ named tool");
    EXPECT_NE(result.err.find("The distribution is ready in '" + out_dir().string() + "'.\n"),
              std::string::npos)
        << result.err;
    // The request to add patch_app would be wrong once a tool is included, even one with a
    // different name.
    EXPECT_EQ(result.err.find("Add the patch_app program"), std::string::npos);
    EXPECT_EQ(result.err.find("warning"), std::string::npos);
}

TEST_F(MakerProgramTest, DefaultToolProgramIsTakenFromBesideTheProgram) {
    // The tool is found next to the running copy in "kit", with no --app given.
    const std::string program = program_in_folder(true);
    const Result result = run("LANG=zh_CN.UTF-8", make_arguments(), program);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(list_tree(out_dir()),
              (std::vector<std::string>{"LICENSE.txt", "THIRD_PARTY_NOTICES.txt", "patch.dat",
                                        "patch_app.exe", "patch_app_config.json"}));
    EXPECT_EQ(read_file(out_dir() / "patch_app.exe"), "MZ the tool");
    EXPECT_EQ(read_file(out_dir() / "LICENSE.txt"), "the licence");
    EXPECT_NE(result.err.find("正在放入补丁应用工具 patch_app.exe...\n"), std::string::npos);
    EXPECT_EQ(result.err.find("警告"), std::string::npos) << result.err;

    // With --no-app the licence files stay out as well, although they lie beside the program: they
    // accompany the tool and are not part of every distribution.
    const Result left_out = run("", "--no-app " + make_arguments("dist2"), program);
    ASSERT_EQ(left_out.status, 0) << left_out.err;
    EXPECT_EQ(list_tree(path("dist2")),
              (std::vector<std::string>{"patch.dat", "patch_app_config.json"}));
    EXPECT_NE(left_out.err.find("Add the patch_app program to it."), std::string::npos);
}

// The tool's program is GPL software: it goes out only with its licence and notices.
TEST_F(MakerProgramTest, ToolProgramWithoutItsLicenceFilesIsRefused) {
    const std::string program = program_in_folder(true);
    // LICENSE.txt and the tool remain, so the refusal shows that one missing file of the pair is
    // enough.
    fs::remove(path("kit") / "THIRD_PARTY_NOTICES.txt");
    const Result result = run("LANG=zh_CN.UTF-8", make_arguments(), program);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("找不到 THIRD_PARTY_NOTICES.txt：放入补丁应用工具时，必须一起放入 "
                              "LICENSE.txt 和 THIRD_PARTY_NOTICES.txt"),
              std::string::npos)
        << result.err;
    // The refusal must leave no distribution folder behind, not even an empty one.
    EXPECT_FALSE(fs::exists(out_dir()));
}

// A tool nobody asked for by name may be absent: the distribution is still made, with status 0 and
// a warning. A program named with --app that does not exist ends the run with status 1 instead.
TEST_F(MakerProgramTest, MissingDefaultToolProgramIsAWarning) {
    const std::string program = program_in_folder(false);
    const std::string missing = (path("kit") / "patch_app.exe").string();
    const Result chinese = run("LANG=zh_CN.UTF-8", make_arguments(), program);
    ASSERT_EQ(chinese.status, 0) << chinese.err;
    EXPECT_EQ(list_tree(out_dir()),
              (std::vector<std::string>{"patch.dat", "patch_app_config.json"}));
    EXPECT_NE(chinese.err.find("警告：patch_maker 所在的目录中没有 “" + missing +
                               "”，发布包中将不含补丁应用工具。请用 --app FILE 指定它，或用 "
                               "--no-app 明确不放入。\n"),
              std::string::npos)
        << chinese.err;
    EXPECT_NE(chinese.err.find("请把 patch_app 程序放进去。"), std::string::npos);

    // The first run has filled "dist", so the English run needs a folder of its own.
    const Result english = run("", make_arguments("dist2"), program);
    ASSERT_EQ(english.status, 0) << english.err;
    EXPECT_NE(english.err.find("warning: '" + missing + "' is not beside patch_maker"),
              std::string::npos)
        << english.err;
}

TEST_F(MakerProgramTest, ToolProgramOptionsThatCannotWork) {
    const auto before = snapshot();
    const Result missing = run("", "--lang en " + make_arguments() + " --app nowhere.exe");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("The tool's program 'nowhere.exe' does not exist or is not a file"),
              std::string::npos)
        << missing.err;
    // x.exe does not exist either, but status 2 shows that the contradiction is reported from the
    // arguments alone, before the file is looked for.
    const Result both = run("", "--lang en " + make_arguments() + " --app x.exe --no-app");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--app and --no-app exclude each other"), std::string::npos);
    // The helper's own redirections created these two files inside the test's folder after the
    // first snapshot. Left there, they would make the comparison fail although patch_maker wrote
    // nothing.
    std::filesystem::remove(path("out.txt"));
    std::filesystem::remove(path("err.txt"));
    EXPECT_EQ(snapshot(), before);
}
#endif

}  // namespace
}  // namespace patch_app::testing
