/*
 * Pins down which default paths a configuration may supply and what becomes of the ones that are
 * turned down. One test runs a table of field and path pairs through default_path_problem and
 * compares the resulting text. The other takes a single configuration through refused_defaults and
 * default_run_inputs, then turns the refusals into a run failure and a note for the user. The
 * expected texts are exact, so a change of wording has to be made here too.
 */
#include "run/config/default_inputs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run/messages/config_texts.hpp"

namespace patch_app::testing {
namespace {

const std::string kNotPlain = "不是补丁所在文件夹里的文件夹，也不是 ../文件夹名 这样的同级文件夹";
const std::string kHidden = "含有以点开头的隐藏名称";

// Whatever the system the tool runs on, the configuration may come from either kind. A folder
// default is used without the user choosing it, so only plain ones stay beside the distribution.
TEST(DefaultInputsTest, OnlyPlainFoldersBesideTheDistributionStandInEitherSyntax) {
    // Where several rules apply, the rows also fix which one is reported. Climbing is judged at
    // each step, not by the final folder: "a/../../../x" goes 1, 0, -1, -2 and is outside, while
    // "a/../../x" reaches only -1 and is merely not plain. "../.. /x" counts as climbing out,
    // although ".. /x" alone is reported as hidden.
    const struct {
        DefaultField field;
        std::string text;
        // nullopt means the default is accepted; otherwise this is the whole text expected for the
        // problem.
        std::optional<std::string> problem;
    } cases[] = {
        {DefaultField::target_dir, "../chinese", std::nullopt},
        {DefaultField::target_dir, "..\\chinese", std::nullopt},
        {DefaultField::target_dir, "../chinese/", std::nullopt},
        {DefaultField::target_dir, "out", std::nullopt},
        {DefaultField::target_dir, "MOD 输出/文档", std::nullopt},
        {DefaultField::target_dir, "", std::nullopt},
        {DefaultField::source_dir, "../源 数据", std::nullopt},
        {DefaultField::target_dir, "../../x", "指向补丁所在文件夹的上一级之外"},
        {DefaultField::target_dir, "../..", "指向补丁所在文件夹的上一级之外"},
        {DefaultField::target_dir, "a/../../../x", "指向补丁所在文件夹的上一级之外"},
        {DefaultField::target_dir, "../x/../../y", "指向补丁所在文件夹的上一级之外"},
        {DefaultField::target_dir, "..\\..\\x", "指向补丁所在文件夹的上一级之外"},
        // Windows drops trailing dots and spaces from a name
        {DefaultField::target_dir, "../.. /x", "指向补丁所在文件夹的上一级之外"},
        {DefaultField::source_dir, "../../../sour", "指向补丁所在文件夹的上一级之外"},
        // one ".." and one name, nothing more
        {DefaultField::target_dir, "..", kNotPlain},
        {DefaultField::target_dir, "../a/b", kNotPlain},
        {DefaultField::source_dir, "../游戏/data", kNotPlain},
        {DefaultField::target_dir, "a/../b", kNotPlain},
        {DefaultField::target_dir, "a/../../x", kNotPlain},
        {DefaultField::target_dir, "./out", kNotPlain},
        {DefaultField::target_dir, "out/./x", kNotPlain},
        // hidden names: a user's settings, keys and programs that start with the session
        {DefaultField::target_dir, "../.ssh", kHidden},
        {DefaultField::target_dir, ".config/autostart", kHidden},
        {DefaultField::target_dir, "out/.git", kHidden},
        {DefaultField::target_dir, "...", kHidden},
        {DefaultField::target_dir, ".. /x", kHidden},
        {DefaultField::source_dir, "../.ssh", kHidden},
        {DefaultField::source_dir, ".gnupg", kHidden},
        // the patch file is only read, and not a folder
        {DefaultField::patch_file, "../../patch.dat", std::nullopt},
        {DefaultField::patch_file, ".patch.dat", std::nullopt},
        {DefaultField::source_dir, "/home/user/sour", "是绝对路径"},
        {DefaultField::patch_file, "\\patch.dat", "是绝对路径"},
        {DefaultField::target_dir, "C:\\mod", "是绝对路径"},
        {DefaultField::target_dir, "c:/mod", "是绝对路径"},
        {DefaultField::target_dir, "\\\\host\\share", "是网络路径或设备路径"},
        {DefaultField::source_dir, "//host/share", "是网络路径或设备路径"},
        {DefaultField::target_dir, "\\\\?\\C:\\mod", "是网络路径或设备路径"},
        {DefaultField::patch_file, "\\\\.\\pipe\\patch", "是网络路径或设备路径"},
        {DefaultField::target_dir, "C:mod", "含有冒号（Windows 会把它当作盘符或设备）"},
        {DefaultField::target_dir, "1:mod", "含有冒号（Windows 会把它当作盘符或设备）"},
        {DefaultField::patch_file, "patch.dat:stream", "含有冒号（Windows 会把它当作盘符或设备）"},
    };
    for (const auto& c : cases) {
        const std::optional<DefaultPathProblem> problem = default_path_problem(c.field, c.text);
        // Comparing texts instead of enum values checks the rule and its wording together, and an
        // accepted path matches only nullopt.
        EXPECT_EQ(problem ? std::optional(default_problem_text(*problem)) : std::nullopt, c.problem)
            << c.text << " as field " << static_cast<int>(c.field);
    }
}

TEST(DefaultInputsTest, ARefusedDefaultGivesWayToTheBuiltInOneAndSaysWhatReplacesIt) {
    PatchConfig config;
    config.patch_filename = "mine.dat";
    config.default_source_dir = "//host/share";
    // This path both climbs too far and has a hidden name; below, only its key is checked, not
    // which problem was chosen.
    config.default_target_dir = "../../../.config/autostart";

    const std::vector<RefusedDefault> refused = refused_defaults(config);
    // The source refusal comes before the target one, and the accepted patch file adds no entry.
    // The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0], (RefusedDefault{DefaultField::source_dir, "default_source_dir",
                                          "//host/share", DefaultPathProblem::network_or_device}));
    EXPECT_EQ(refused[1].key, "default_target_dir");

    // The configuration itself is passed, not the list of refusals: the accepted patch name is
    // kept while both folders fall back.
    const RunInputs inputs = default_run_inputs(config);
    EXPECT_EQ(inputs.patch_file, "mine.dat");
    EXPECT_EQ(inputs.source_dir, kDefaultSourceDir);
    EXPECT_EQ(inputs.target_dir, kDefaultTargetDir);
    EXPECT_EQ(inputs.password, "");

    // The source default stays refused, so the target's refusal is still at index 1 in the new
    // list.
    config.default_target_dir = "/etc";
    const RunFailure failure = unsafe_default_failure(refused_defaults(config)[1]);
    EXPECT_EQ(failure.kind, FailureKind::unsafe_default);
    EXPECT_EQ(failure.file, "/etc");
    EXPECT_EQ(failure.detail, "默认输出目录是绝对路径。请用 --target 给出输出目录。");
    // This refusal comes from the first call, and its advice names --source where the target's
    // names --target.
    EXPECT_EQ(unsafe_default_failure(refused[0]).detail,
              "默认源数据目录是网络路径或设备路径。请用 --source 给出源数据目录。");
    // The note, unlike the failure, quotes the refused path and names the replacement, spelt out
    // here as a literal.
    EXPECT_EQ(refused_default_note(refused[0]),
              "补丁配置中的默认源数据目录 //host/share 是网络路径或设备路径，已改用 ../sour");
}

}  // namespace
}  // namespace patch_app::testing
