/*
 * Checks the rules for paths in an output plan and the places plan_output derives from them. The
 * first tests hand strings to the path predicates; the next builds whole plans from JSON and
 * expects the key of the first refused entry. The last resolves single entries and compares the
 * normal name and the source, target and patch paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "config_json.hpp"
#include "run/output_plan.hpp"

namespace patch_app::testing {
namespace {

TEST(OutputPlanPathTest, PathsThatStayInside) {
    // Going up is allowed as long as no step leaves the folder: "a/../b" goes to depth 1, 0, 1.
    // The empty string and "." stand for the folder itself.
    for (const std::string path : {"", ".", "sub", "sub/deeper", "a/../b", "a/b/../../c", "sub\\x",
                                   "name.dat", "a..b", "..a", ".hidden", "sub/"}) {
        EXPECT_TRUE(stays_inside_folder(path)) << path;
    }
}

TEST(OutputPlanPathTest, PathsThatReachOutside) {
    using namespace std::string_literals;
    // Absolute paths, drives and shares are refused in both slash styles, as are parts made of
    // dots and spaces. The string literal suffix keeps the NUL and the "b" after it in the last
    // path.
    for (const std::string& path : std::vector<std::string>{
             "..", "../x", "a/../../x", "/abs", "/", "\\x", "\\\\server\\share", "C:x", "C:\\x",
             "c:/x", "..\\x", "a\\..\\..\\x", "...", ".. ", "a/... /../..", "a\0b"s}) {
        EXPECT_FALSE(stays_inside_folder(path)) << path;
    }
}

TEST(OutputPlanPathTest, AFileNameMustNameSomethingBelowTheFolder) {
    EXPECT_TRUE(names_entry_inside_folder("a.txt"));
    EXPECT_TRUE(names_entry_inside_folder("sub/a.txt"));
    // The empty name, "." and "a/.." end at the folder itself, so they name no file although they
    // do not leave it.
    EXPECT_FALSE(names_entry_inside_folder(""));
    EXPECT_FALSE(names_entry_inside_folder("."));
    EXPECT_FALSE(names_entry_inside_folder("a/.."));
    EXPECT_FALSE(names_entry_inside_folder("../a.txt"));
}

TEST(OutputPlanPathTest, FindsTheFirstBadEntryOfAPlan) {
    const ConfigJson good =
        ConfigJson::parse(R"({"a.dat": "", "b.txt": "sub", "c": {"dir": "x/y"}})");
    EXPECT_EQ(find_invalid_output_path(typed_plan(good)), std::nullopt);
    // An array has no keys, so this plan has no entries and nothing to refuse.
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::array())), std::nullopt);

    const ConfigJson bad_dir =
        ConfigJson::parse(R"({"a.dat": "", "b.txt": "../up", "c.txt": "C:\\windows"})");
    // c.txt is bad as well; the answer is the first in plan order.
    EXPECT_EQ(find_invalid_output_path(typed_plan(bad_dir)), "b.txt");
    EXPECT_EQ(
        find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": {"dir": "/etc"}})"))),
        "a.txt");
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"../a.txt": ""})"))),
              "../a.txt");
    // A value that is no usable folder, the number here or the null below, makes the entry invalid
    // under its own key.
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": {"dir": 1}})"))),
              "a.txt");
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": null})"))),
              "a.txt");
}

// "output_checksums" names a file by its place below the output folder, written the plan's way.
TEST(OutputPlanPathTest, OutputFilesAreNamedByTheirNormalPath) {
    for (const auto& [sub_dir, filename, expected] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "a.txt", "a.txt"},
             {"movie/deep", "字幕.bin", "movie/deep/字幕.bin"},
             {"movie\\deep\\", "x.bin", "movie/deep/x.bin"},
             {"./sub/./", "a", "sub/a"},
             {"a/b/..", "c", "a/c"},
             {"sub", "inner/name.txt", "sub/inner/name.txt"}}) {
        // Each plan has one entry in its long form, with the folder under "dir"; the file name may
        // bring folders of its own.
        const PlannedOutput output =
            plan_output(typed_plan({{filename, {{"dir", sub_dir}}}}).front(), "src", "out", "tmp");
        EXPECT_EQ(output.relative_path, expected) << sub_dir << " + " << filename;
        // An already normal path comes back unchanged.
        EXPECT_EQ(normal_relative_path(expected), expected);
    }
    const PlannedOutput rebuild =
        plan_output(typed_plan({{"data.dat", "pak"}}).front(), "src", "out", "tmp");
    EXPECT_EQ(rebuild.entry.process_type, "rebuild");
    EXPECT_EQ(rebuild.target_file_path, std::filesystem::path("out") / "pak" / "data.dat");
    // The source sits directly below "src" even though the output goes to "pak".
    EXPECT_EQ(rebuild.source_dat, std::filesystem::path("src") / "data.dat");
    EXPECT_EQ(rebuild.patch_files_dir, std::filesystem::path("tmp") / "data");
}

}  // namespace
}  // namespace patch_app::testing
