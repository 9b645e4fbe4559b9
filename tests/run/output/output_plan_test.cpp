/*
 * Checks how an output plan's paths are vetted and resolved, working on strings and small JSON
 * texts; the tests create no files or folders. Single strings go straight to the path predicates.
 * Whole plans pass from ConfigJson through typed_plan to find_invalid_output_path, which answers
 * with the key of the first refused entry or with nullopt. The last test resolves one entry at a
 * time with plan_output and compares the paths it derives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "run/config_json.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app::testing {
namespace {

// Climbing is fine while the depth stays at zero or above: "a/b/../../c" goes 1, 2, 1, 0, 1.
// Backslashes separate like slashes, and dots inside a longer name are plain characters.
TEST(OutputPlanPathTest, PathsThatStayInside) {
    for (const std::string path : {"", ".", "sub", "sub/deeper", "a/../b", "a/b/../../c", "sub\\x",
                                   "name.dat", "a..b", "..a", ".hidden", "sub/"}) {
        EXPECT_TRUE(stays_inside_folder(path)) << path;
    }
}

TEST(OutputPlanPathTest, PathsThatReachOutside) {
    using namespace std::string_literals;
    // "a/../../x" goes 1, 0, -1 and is out. In "a/... /../.." the part "... " must not count as a
    // name, or the depth would go 1, 2, 1, 0 and pass. The s suffix keeps the NUL in "a\0b"; a
    // plain literal would arrive as "a".
    for (const std::string& path : std::vector<std::string>{
             "..", "../x", "a/../../x", "/abs", "/", "\\x", "\\\\server\\share", "C:x", "C:\\x",
             "c:/x", "..\\x", "a\\..\\..\\x", "...", ".. ", "a/... /../..", "a\0b"s,
             // the path library on Windows reads any character before the colon as a drive
             "1:x", "\u00e9:x", "\u4e2d:\\x", "_:"}) {
        EXPECT_FALSE(stays_inside_folder(path)) << path;
    }
}

// Stricter than staying inside: "" and "." pass that test, but a file name that comes back to the
// folder itself names no entry and is refused.
TEST(OutputPlanPathTest, AFileNameMustNameSomethingBelowTheFolder) {
    EXPECT_TRUE(names_entry_inside_folder("a.txt"));
    EXPECT_TRUE(names_entry_inside_folder("sub/a.txt"));
    EXPECT_FALSE(names_entry_inside_folder(""));
    EXPECT_FALSE(names_entry_inside_folder("."));
    EXPECT_FALSE(names_entry_inside_folder("a/.."));
    EXPECT_FALSE(names_entry_inside_folder("../a.txt"));
}

TEST(OutputPlanPathTest, FindsTheFirstBadEntryOfAPlan) {
    const ConfigJson good =
        ConfigJson::parse(R"({"a.dat": "", "b.txt": "sub", "c": {"dir": "x/y"}})");
    EXPECT_EQ(find_invalid_output_path(typed_plan(good)), std::nullopt);
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::array())), std::nullopt);

    // Both b.txt and c.txt are bad; the earlier one is reported, by its key although its folder is
    // at fault.
    const ConfigJson bad_dir =
        ConfigJson::parse(R"({"a.dat": "", "b.txt": "../up", "c.txt": "C:\\windows"})");
    EXPECT_EQ(find_invalid_output_path(typed_plan(bad_dir)), "b.txt");
    EXPECT_EQ(
        find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": {"dir": "/etc"}})"))),
        "a.txt");
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"../a.txt": ""})"))),
              "../a.txt");
    // A folder of the wrong JSON type, a number here and null below, is reported like a bad path
    // instead of throwing.
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": {"dir": 1}})"))),
              "a.txt");
    EXPECT_EQ(find_invalid_output_path(typed_plan(ConfigJson::parse(R"({"a.txt": null})"))),
              "a.txt");
}

// The patch may be made on one system and applied on another: a name that Windows would read as
// a drive, a stream, a device, or as another name once it strips trailing dots and spaces, is
// refused everywhere, as an output's file name and as its folder; so is a character Windows
// reserves or a control character.
TEST(OutputPlanPathTest, NamesWindowsReadsOtherwiseAreRefusedOnEverySystem) {
    for (const std::string name :
         {"1:x",          "\u00e9:x",      "a:b",        "x::$DATA", "sub/a.txt:hidden",
          "\U0001f600:x", "CON",           "con.txt",    "CON .txt", "sub/NUL/x",
          "COM\u00b9",    "com\u00b2.log", "LPT\u00b3",  "COM0",     "LPT0.dat",
          "CONIN$",       "conout$.txt",   "aux",        "Prn.txt",  "a.",
          "a ",           "sub./x",        "name.txt. ", "dir /x",   "a?.txt",
          "<a>",          "a|b",           "\"q\"",      "*.dat",    "tab\there",
          "sub/x\ny",     "bell\a",        "del\x7f"}) {
        // As the key the name is itself the answer; as the folder the answer is the key "ok.txt",
        // so both places are checked.
        EXPECT_EQ(find_invalid_output_path(typed_plan({{name, ""}})), name);
        EXPECT_EQ(find_invalid_output_path(typed_plan({{"ok.txt", name}})), "ok.txt") << name;
    }
    // Near misses that must pass: COM10 has two digits, the full-width letters spell no device,
    // and ".. " in "a/.. /b" is a climb rather than a name with a trailing space.
    for (const std::string name :
         {"CONSOLE", "COM10", "LPT", "xCON.txt", "CON_", "a..b", "..a", ".hidden", "a.b.c",
          "\uff23\uff2f\uff2e", "\u4e2d\u6587 \u540d.txt", "sub/inner.txt", "a/.. /b"}) {
        EXPECT_EQ(find_invalid_output_path(typed_plan({{name, ""}})), std::nullopt) << name;
        EXPECT_EQ(find_invalid_output_path(typed_plan({{"ok.txt", name}})), std::nullopt) << name;
    }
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
        const PlannedOutput output =
            plan_output(typed_plan({{filename, {{"dir", sub_dir}}}}).front(), "src", "out", "tmp");
        EXPECT_EQ(output.relative_path, expected) << sub_dir << " + " << filename;
        // Normalising a normal path must change nothing.
        EXPECT_EQ(normal_relative_path(expected), expected);
    }
    // The short form gives the folder as a plain string. The folder "pak" shapes the target path
    // but not the source, which is looked up directly below "src"; the patch files' folder is the
    // file name without its extension.
    const PlannedOutput rebuild =
        plan_output(typed_plan({{"data.dat", "pak"}}).front(), "src", "out", "tmp");
    EXPECT_EQ(rebuild.entry.process_type, "rebuild");
    EXPECT_EQ(rebuild.target_file_path, std::filesystem::path("out") / "pak" / "data.dat");
    EXPECT_EQ(rebuild.source_dat, std::filesystem::path("src") / "data.dat");
    EXPECT_EQ(rebuild.patch_files_dir, std::filesystem::path("tmp") / "data");
}

}  // namespace
}  // namespace patch_app::testing
