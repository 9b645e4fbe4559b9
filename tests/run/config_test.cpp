/*
 * Checks how a configuration file becomes a Config object and how settings are then read out of
 * it. The file tests write bytes into the run folder and load them with standard output captured,
 * because loading reports trouble by printing a line and still returns an object. The later tests
 * look up texts with defaults and turn plan entries into a folder and a process type. Those
 * entries are built in memory, so that suite needs no run folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/config.hpp"
#include "run_test_support.hpp"

namespace patch_app::testing {
namespace {

using ConfigTest = RunFolderTest;

// Hands back the configuration and, through printed, whatever loading wrote to standard output.
// gtest allows one stdout capture at a time, so the fetch after the load must run before another
// capture starts.
Config load_capturing(const fs::path& path, std::string& printed) {
    ::testing::internal::CaptureStdout();
    Config config = load_config(path);
    printed = ::testing::internal::GetCapturedStdout();
    return config;
}

TEST_F(ConfigTest, MissingFileGivesAnEmptyObjectAndPrintsNothing) {
    std::string printed;
    const Config config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_TRUE(config.is_object());
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(printed, "");
}

// The label becomes part of the test's name, so it has to be unique and made of characters gtest
// accepts there. The bytes go to the file as they are, valid UTF-8 or not.
struct BrokenConfigCase {
    const char* label;
    std::string bytes;
};

class BrokenConfigTest : public RunFolderTest,
                         public ::testing::WithParamInterface<BrokenConfigCase> {};

TEST_P(BrokenConfigTest, PrintsOneErrorLineAndGivesAnEmptyObject) {
    write_file(path("patch_app_config.json"), GetParam().bytes);
    std::string printed;
    const Config config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_TRUE(config.is_object());
    EXPECT_TRUE(config.empty());
    // This has to be an ASSERT: with empty output, find gives npos and size() - 1 wraps round to
    // the same value, so the one-line check below would pass on nothing.
    ASSERT_TRUE(printed.starts_with("Error loading config: ")) << printed;
    // The prefix with its line break is 23 characters, so at least 24 are needed to show that some
    // reason was printed.
    EXPECT_GT(printed.size(), std::string("Error loading config: \n").size()) << "no error text";
    // The first line break must also be the last character, which rules out both a second line and
    // a missing end of line.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "exactly one line: " << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenConfigTest,
    ::testing::Values(BrokenConfigCase{"ByteOrderMark", "\xEF\xBB\xBF{\"patch_title\": \"x\"}"},
                      BrokenConfigCase{"InvalidJson", "{\"patch_title\": }"},
                      BrokenConfigCase{"InvalidUtf8InText", "{\"patch_title\": \"\xC3\x28\"}"},
                      BrokenConfigCase{"Latin1Byte", "{\"patch_title\": \"caf\xE9\"}"},
                      BrokenConfigCase{"TrailingGarbage", "{} x"}, BrokenConfigCase{"Empty", ""}),
    [](const auto& info) { return info.param.label; });

TEST_F(ConfigTest, UnreadableFileIsReportedLikeABrokenOne) {
    // A folder under the file's name exists, so this is not the missing-file case, yet it cannot
    // be read as a file.
    fs::create_directories(path("patch_app_config.json"));
    std::string printed;
    const Config config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_TRUE(config.empty());
    EXPECT_TRUE(printed.starts_with("Error loading config: ")) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1);
}

TEST_F(ConfigTest, TopLevelValueThatIsNotAnObjectCountsAsEmpty) {
    // These are valid JSON, so nothing is printed, unlike for a broken file. The caller still gets
    // an object and can look up keys without checking the type first.
    for (const char* text : {"[1, 2]", "\"text\"", "42", "null"}) {
        write_file(path("patch_app_config.json"), text);
        std::string printed;
        const Config config = load_capturing(path("patch_app_config.json"), printed);
        EXPECT_TRUE(config.is_object()) << text;
        EXPECT_TRUE(config.empty()) << text;
        EXPECT_EQ(printed, "") << text;
    }
}

// Returns the keys in iteration order, so comparing the vectors checks the order as well as the
// set of keys.
std::vector<std::string> keys_of(const Config& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST_F(ConfigTest, MappingsKeepFileOrderAndRepeatedKeysKeepFirstPositionLastValue) {
    // The keys are deliberately unsorted: a sorting map would give a.dat, m.txt, z.txt. The second
    // z.txt replaces the value "1" with "last" but stays in first place.
    write_file(path("patch_app_config.json"), R"({
        "output_structure": {"z.txt": "1", "a.dat": "", "m.txt": "2", "z.txt": "last"},
        "checksums": {"b": "x", "a": "y"}
    })");
    std::string printed;
    const Config config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_EQ(printed, "");
    const Config& plan = config.at("output_structure");
    EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"z.txt", "a.dat", "m.txt"}));
    EXPECT_EQ(plan.at("z.txt"), "last");
    EXPECT_EQ(keys_of(config.at("checksums")), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(keys_of(config), (std::vector<std::string>{"output_structure", "checksums"}));
}

TEST_F(ConfigTest, DefaultsApplyKeyByKey) {
    write_file(path("patch_app_config.json"),
               R"({"patch_title": "汉化补丁", "default_source_dir": 5})");
    std::string printed;
    const Config config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_EQ(config_text(config, "patch_title", "补丁应用工具"), "汉化补丁");
    EXPECT_EQ(config_text(config, "patch_filename", "patch.dat"), "patch.dat");
    // A value that is not text cannot be a field's text.
    EXPECT_EQ(config_text(config, "default_source_dir", "../sour"), "../sour");
    EXPECT_EQ(config_text(config, "default_target_dir", "../chinese"), "../chinese");
    // Even a configuration that is no object yields the default instead of an error.
    EXPECT_EQ(config_text(Config::array(), "patch_title", "补丁应用工具"), "补丁应用工具");
}

// The value is either the short form, a bare folder text, or an object with "dir" and "type". The
// flag sub_dir_is_text tells an empty folder from a value that was no text, since sub_dir is empty
// in both cases.
struct OutputEntryCase {
    const char* label;
    std::string filename;
    Config value;
    std::string sub_dir;
    std::string process_type;
    bool sub_dir_is_text;
};

class OutputEntryTest : public ::testing::TestWithParam<OutputEntryCase> {};

TEST_P(OutputEntryTest, ReadsBothForms) {
    const auto& param = GetParam();
    const OutputEntry entry = interpret_output_entry(param.filename, param.value);
    EXPECT_EQ(entry.sub_dir, param.sub_dir);
    EXPECT_EQ(entry.process_type, param.process_type);
    EXPECT_EQ(entry.sub_dir_is_text, param.sub_dir_is_text);
}

// In the short form the file's ending picks the type, and only the lowercase .dat means rebuild.
// In the object form the ending plays no part: a missing type means copy, an unknown one such as
// "move" is passed on unchanged, and one that is not text becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputEntryTest,
    ::testing::Values(
        OutputEntryCase{"ShortDatIsRebuilt", "data.dat", "", "", "rebuild", true},
        OutputEntryCase{"ShortOtherIsCopied", "movie.bik", "video", "video", "copy", true},
        OutputEntryCase{"ShortEndingIsCaseSensitive", "DATA.DAT", "", "", "copy", true},
        OutputEntryCase{"ObjectDefaultsToCopyEvenForDat", "data.dat", Config::object(), "", "copy",
                        true},
        OutputEntryCase{"ObjectWithMembers", "data.dat",
                        Config{{"dir", "x/y"}, {"type", "rebuild"}}, "x/y", "rebuild", true},
        OutputEntryCase{"ObjectUnknownType", "a.txt", Config{{"type", "move"}}, "", "move", true},
        OutputEntryCase{"ObjectTypeNotText", "a.txt", Config{{"type", 3}}, "", "", true},
        OutputEntryCase{"ObjectDirNotText", "a.txt", Config{{"dir", 3}}, "", "copy", false},
        OutputEntryCase{"ShortValueNotText", "a.dat", 7, "", "rebuild", false},
        OutputEntryCase{"ShortNull", "a.txt", nullptr, "", "copy", false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace patch_app::testing
