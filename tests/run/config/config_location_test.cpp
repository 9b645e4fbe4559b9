#include "run/config/config_location.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/messages/config_texts.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

class ConfigLocationTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(working());
        fs::create_directories(program());
    }
    fs::path working() const { return path("start here"); }
    fs::path program() const { return root_ / path_from_utf8("分发 文件夹"); }
};

TEST_F(ConfigLocationTest, TheWorkingFolderComesFirstThenTheProgramsFolder) {
    // neither: the working folder's name, which loads as not found
    ConfigLocation location = locate_config(working(), program());
    EXPECT_EQ(location.file, working() / kConfigFileName);
    EXPECT_FALSE(location.beside_program);
    EXPECT_FALSE(load_config(location.file).found);

    write_file(program() / kConfigFileName, R"({"patch_title": "程序旁边"})");
    location = locate_config(working(), program());
    EXPECT_EQ(location.file, program() / kConfigFileName);
    EXPECT_EQ(location.folder, program());
    EXPECT_TRUE(location.beside_program);
    EXPECT_EQ(load_config(location.file).patch_title, "程序旁边");
    // a program whose folder is unknown has nothing beside it
    EXPECT_EQ(locate_config(working(), fs::path()).file, working() / kConfigFileName);

    // even one that cannot be read: its error is what the user must see
    write_file(working() / kConfigFileName, R"({"patch_title": )");
    location = locate_config(working(), program());
    EXPECT_EQ(location.file, working() / kConfigFileName);
    EXPECT_EQ(location.folder, working());
    EXPECT_FALSE(location.beside_program);
    EXPECT_TRUE(load_config(location.file).load_error.has_value());

    // the current folder keeps its paths as written
    EXPECT_EQ(locate_config(fs::path(), fs::path()).file, fs::path(kConfigFileName));
}

TEST_F(ConfigLocationTest, PathsBesideTheProgramAreTakenFromItsFolderOnceTheyPassTheChecks) {
    PatchConfig config;
    config.patch_filename = "汉化 补丁.dat";
    config.default_source_dir = "//host/share";  // refused: the built-in "../sour" stands
    config.default_target_dir = "../chinese";
    const ConfigLocation beside{program() / kConfigFileName, program(), true};

    const RunInputs inputs = located_run_inputs(config, beside);
    EXPECT_EQ(path_from_utf8(inputs.patch_file), program() / path_from_utf8("汉化 补丁.dat"));
    EXPECT_EQ(path_from_utf8(inputs.source_dir), program() / "../sour");
    EXPECT_EQ(path_from_utf8(inputs.target_dir), program() / "../chinese");
    EXPECT_TRUE(inputs.password.empty());
    EXPECT_EQ(path_from_utf8(beside_config(beside, "readme.txt")), program() / "readme.txt");

    // from the current folder nothing changes
    const ConfigLocation current{fs::path(kConfigFileName), fs::path(), false};
    const RunInputs as_written = located_run_inputs(config, current);
    EXPECT_EQ(as_written.patch_file, "汉化 补丁.dat");
    EXPECT_EQ(as_written.source_dir, "../sour");
    EXPECT_EQ(as_written.target_dir, "../chinese");
    EXPECT_EQ(beside_config(current, "readme.txt"), "readme.txt");
}

// A patch dropped on a program kept away from any distribution brings its own configuration.
TEST_F(ConfigLocationTest, APatchsOwnConfigurationIsReadOnlyWhereNoneWasFound) {
    const fs::path patch_folder = path_from_utf8(path_to_utf8(root_) + "/别的 补丁");
    const fs::path patch = patch_folder / path_from_utf8("汉化 补丁.dat");
    const ConfigLocation nowhere = locate_config(working(), program());
    // the patch's folder holds none either
    EXPECT_FALSE(config_beside_patch(nowhere, patch));

    write_file(patch_folder / kConfigFileName, R"({"patch_title": "补丁旁边"})");
    const std::optional<ConfigLocation> beside = config_beside_patch(nowhere, patch);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->file, patch_folder / kConfigFileName);
    EXPECT_EQ(beside->folder, patch_folder);
    EXPECT_TRUE(beside->beside_patch);
    EXPECT_FALSE(beside->beside_program);
    EXPECT_EQ(path_from_utf8(beside_config(*beside, "readme.txt")), patch_folder / "readme.txt");

    // one found where the program started, or beside it, stays in use
    write_file(program() / kConfigFileName, "{}");
    EXPECT_FALSE(config_beside_patch(locate_config(working(), program()), patch));
    write_file(working() / kConfigFileName, R"({"patch_title": )");
    EXPECT_FALSE(config_beside_patch(locate_config(working(), program()), patch));
}

#ifndef _WIN32
// A link shipped in the distribution leads wherever its maker chose: the folder defaults that pass
// through one, at any name along the way, give way to the built-in ones, and the note says why.
TEST_F(ConfigLocationTest, FolderDefaultsThroughALinkOnTheDiskGiveWayToTheBuiltInOnes) {
    const fs::path elsewhere = path("elsewhere");
    fs::create_directories(elsewhere / "keys");
    fs::create_directory_symlink(elsewhere, program() / "chinese");
    fs::create_directory_symlink(elsewhere / "keys", root_ / "sour-link");
    fs::create_directories(program() / "data");
    fs::create_directory_symlink(elsewhere, program() / "data/inner");
    const ConfigLocation beside{program() / kConfigFileName, program(), true};
    const struct {
        std::string source;
        std::string target;
        bool source_refused;
        bool target_refused;
    } cases[] = {
        {"data", "chinese", false, true},               // the link is the folder itself
        {"data", "chinese/mod", false, true},           // a link on the way
        {"data/inner", "out", true, false},             // a source through a link
        {"../sour-link", "../新 文件夹", true, false},  // beside the distribution
        {"data", "not yet/made", false, false},         // what does not exist is no link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " | " + c.target);
        PatchConfig config;
        config.default_source_dir = c.source;
        config.default_target_dir = c.target;

        const std::vector<RefusedDefault> refused = located_refused_defaults(config, beside);
        std::vector<RefusedDefault> expected;
        if (c.source_refused) {
            expected.push_back({DefaultField::source_dir, "default_source_dir", c.source,
                                DefaultPathProblem::through_link});
        }
        if (c.target_refused) {
            expected.push_back({DefaultField::target_dir, "default_target_dir", c.target,
                                DefaultPathProblem::through_link});
        }
        EXPECT_EQ(refused, expected);
        const RunInputs inputs = located_run_inputs(config, beside);
        EXPECT_EQ(path_from_utf8(inputs.source_dir),
                  program() / path_from_utf8(c.source_refused ? kDefaultSourceDir : c.source));
        EXPECT_EQ(path_from_utf8(inputs.target_dir),
                  program() / path_from_utf8(c.target_refused ? kDefaultTargetDir : c.target));
    }
    PatchConfig config;
    config.default_target_dir = "chinese";
    EXPECT_EQ(refused_default_note(located_refused_defaults(config, beside).at(0)),
              "补丁配置中的默认输出目录 chinese 要经过通往别处的链接，已改用 ../chinese");
}
#endif

TEST(RunningProgramFolderTest, NamesTheFolderThatHoldsThisTestProgram) {
    const fs::path folder = running_program_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute()) << folder;
    bool holds_this_program = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        holds_this_program = holds_this_program || entry.path().stem() == "run_tests";
    }
    EXPECT_TRUE(holds_this_program) << folder;
}

}  // namespace
}  // namespace patch_app::testing
