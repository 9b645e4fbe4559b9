/*
 * Pins down how a patch configuration becomes a PatchConfig, how it is written back as text, and
 * how its digests tell the editions of the source files apart. Tests on the folder fixture write a
 * real file, load it through load_capturing and check both the result and what was printed; failed
 * loads go on to expect_load_failure. The reader tests need no disk: they give text to
 * read_config_text, or JSON values to typed_config and typed_plan, and there a refusal shows as an
 * exception instead of load_error. Several of them feed the output of config_file_text back to
 * read_config_text, so reader and writer have to change together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "run/config/config.hpp"
#include "run/config_json.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using ConfigTest = RunFolderTest;

// Loads the file while standard output is captured, and replaces whatever printed held, so one
// string can serve several loads in a test.
PatchConfig load_capturing(const fs::path& path, std::string& printed) {
    ::testing::internal::CaptureStdout();
    PatchConfig config = load_config(path);
    // This ends the capture as well as fetching the text. googletest allows a single stdout
    // capture at a time, so a return placed before this line would break the next test that
    // captures.
    printed = ::testing::internal::GetCapturedStdout();
    return config;
}

// A file that exists but cannot be read: one line on standard output, every default, and the
// same error kept for the window and the run.
void expect_load_failure(const PatchConfig& config, const std::string& printed) {
    // A failed ASSERT leaves this helper but not the test that called it. It has to come first
    // because the lines below dereference load_error.
    ASSERT_TRUE(config.load_error.has_value()) << printed;
    EXPECT_FALSE(config.load_error->empty()) << "no error text";
    EXPECT_EQ(printed, "Error loading config: " + *config.load_error + "\n");
    // The first line break must also be the last character, so an error text with a break inside
    // it fails here. An empty string would slip through, since size() - 1 wraps round to npos, but
    // the comparison above already rejects that.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "exactly one line: " << printed;
    // With the error taken out, the rest must equal a default configuration: nothing read before
    // the failure may survive in the result.
    PatchConfig rest = config;
    rest.load_error.reset();
    EXPECT_EQ(rest, PatchConfig{});
}

// A missing file is no failure. It clears found and leaves load_error unset, while a file that is
// there but broken does the opposite.
TEST_F(ConfigTest, MissingFileGivesTheDefaultsAndPrintsNothing) {
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    PatchConfig defaults;
    defaults.found = false;
    EXPECT_EQ(config, defaults);
    EXPECT_FALSE(config.load_error.has_value());
    EXPECT_EQ(printed, "");
}

struct BrokenConfigCase {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of letters, digits and underscores.
    const char* label;
    // Owns its bytes because the deep nesting case is joined together at run time; a bare pointer
    // into that temporary would dangle.
    std::string bytes;
};

// WithParamInterface adds GetParam() to the folder fixture. TestWithParam would not do here, as it
// brings a second testing::Test base of its own.
class BrokenConfigTest : public RunFolderTest,
                         public ::testing::WithParamInterface<BrokenConfigCase> {};

TEST_P(BrokenConfigTest, PrintsOneErrorLineAndGivesTheDefaultsWithTheError) {
    write_file(path("patch_app_config.json"), GetParam().bytes);
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    expect_load_failure(config, printed);
}

// Each row fails for its own reason. One leading byte order mark is skipped, so the row with two
// leaves one in front of the brace. In the UTF-8 row, C3 announces a continuation byte but 28 is a
// plain parenthesis; E9 likewise opens a longer sequence that the closing quote cuts short. An
// empty file is an error too, unlike a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenConfigTest,
    ::testing::Values(BrokenConfigCase{"TwoByteOrderMarks",
                                       "\xEF\xBB\xBF\xEF\xBB\xBF{\"patch_title\": \"x\"}"},
                      BrokenConfigCase{"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}"},
                      BrokenConfigCase{"InvalidJson", "{\"patch_title\": }"},
                      BrokenConfigCase{"InvalidUtf8InText", "{\"patch_title\": \"\xC3\x28\"}"},
                      BrokenConfigCase{"Latin1Byte", "{\"patch_title\": \"caf\xE9\"}"},
                      BrokenConfigCase{"TrailingGarbage", "{} x"}, BrokenConfigCase{"Empty", ""},
                      // a digest nested so deep that printing it would overflow the stack
                      BrokenConfigCase{"NestedTooDeep",
                                       "{\"checksums\": {\"a.dat\": " + std::string(100000, '[') +
                                           std::string(100000, ']') + "}}"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ConfigTest, UnreadableFileIsReportedLikeABrokenOne) {
    // A folder under the file's name makes reading fail for any user, whereas permission bits
    // would not stop a privileged one.
    fs::create_directories(path("patch_app_config.json"));
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    expect_load_failure(config, printed);
}

// A pipe may never end and a device may give bytes for ever: only an ordinary file is read, and
// what is there instead is named.
TEST_F(ConfigTest, OnlyAnOrdinaryFileIsRead) {
    struct Case {
        const char* name;
        // Puts the odd object at the given path, whose last name must still be free: mkfifo and
        // create_symlink both fail on an existing one.
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    // The table also guards against hanging. Opening a pipe for reading waits for a writer that
    // never comes, and /dev/zero never reaches an end, so the kind has to be checked before
    // anything is opened and read. The device is reached through a symbolic link, and what is
    // named is the link's target, not the link.
    std::vector<Case> cases = {
        {"folder", [](const fs::path& at) { fs::create_directories(at); }, "文件夹"},
#ifndef _WIN32
        {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "管道"},
        {"endless device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "设备"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a subfolder of its own, so the objects do not collide although the file
        // name stays the same.
        const fs::path config_path = path(std::string(c.name) + "/patch_app_config.json");
        fs::create_directories(config_path.parent_path());
        c.make(config_path);
        std::string printed;
        const PatchConfig config = load_capturing(config_path, printed);
        expect_load_failure(config, printed);
        EXPECT_NE(printed.find(std::string("不是文件，而是一个") + c.kind), std::string::npos)
            << printed;
    }
}

// Far beyond any real configuration, and read no further than that, so that a file that keeps
// growing is refused too.
TEST_F(ConfigTest, AFileBeyondTheLimitIsRefusedUnread) {
    // 64 << 20 is 67108864 bytes. The limit itself is still allowed; the first refused size is
    // 67108865.
    constexpr std::uintmax_t kLimit = std::uintmax_t{64} << 20;
    const fs::path config_path = path("patch_app_config.json");
    write_file(config_path, "");
    fs::resize_file(config_path, kLimit);  // zero bytes: read whole, then refused as JSON
    std::string printed;
    expect_load_failure(load_capturing(config_path, printed), printed);
    // At exactly the limit the complaint must be about the content. If the size were mentioned
    // here, the comparison in the reader would be off by one.
    EXPECT_EQ(printed.find("64 MiB"), std::string::npos) << printed;

    fs::resize_file(config_path, kLimit + 1);
    expect_load_failure(load_capturing(config_path, printed), printed);
    EXPECT_NE(printed.find("超过 64 MiB"), std::string::npos) << printed;
}

// The parser's error quotes the file; what it quotes is shown on a terminal and in the window,
// so control characters and bytes that are no UTF-8 come out as visible escapes.
TEST_F(ConfigTest, TheErrorQuotesTheFileOnlyAsVisibleText) {
    // The string is cut in two because a hex escape swallows all hex digits after it, so \x9B
    // followed directly by 2 would be read as one oversized escape. C2 9B is the control character
    // U+009B, which terminals may take as the start of a command, and 2J after it would clear the
    // screen. The text value is never closed, so parsing is bound to fail around these bytes.
    write_file(path("patch_app_config.json"),
               "{\"patch_title\": \"\xC2\x9B"
               "2J\x7F\xFF");
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    expect_load_failure(config, printed);
    // Looks for the raw bytes, not for a certain way of escaping them, so the form of the escapes
    // can change without touching this test.
    for (const char* raw : {"\xC2\x9B", "\x7F", "\xFF"}) {
        EXPECT_EQ(printed.find(raw), std::string::npos) << printed;
    }
}

// as Windows editors save UTF-8
TEST_F(ConfigTest, FileWithAByteOrderMarkIsRead) {
    // The three bytes EF BB BF stand before the opening brace. Without the skip, this file would
    // fail like the broken ones above instead of giving its title and plan.
    write_file(
        path("patch_app_config.json"),
        "\xEF\xBB\xBF{\"patch_title\": \"汉化补丁\", \"output_structure\": {\"a.dat\": \"\"}}");
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(config.load_error.has_value());
    EXPECT_EQ(config.patch_title, "汉化补丁");
    EXPECT_EQ(config.output_structure,
              (std::vector<PlanEntry>{{"a.dat", OutputEntry{"", "rebuild", true}}}));
}

// Valid JSON of the wrong shape is not a load failure: nothing is printed and no error is kept. An
// empty file, which holds no JSON value at all, is one.
TEST_F(ConfigTest, TopLevelValueThatIsNotAnObjectCountsAsEmpty) {
    for (const char* text : {"[1, 2]", "\"text\"", "42", "null"}) {
        write_file(path("patch_app_config.json"), text);
        std::string printed;
        const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
        EXPECT_EQ(config, PatchConfig{}) << text;
        EXPECT_EQ(printed, "") << text;
    }
}

// Keeps the order of the entries, so comparing the result with a list checks positions as well as
// names. The overload below does the same for digests, which hold their name in another field.
std::vector<std::string> names_of(const std::vector<PlanEntry>& plan) {
    std::vector<std::string> names;
    for (const PlanEntry& planned : plan) {
        names.push_back(planned.filename);
    }
    return names;
}

std::vector<std::string> names_of(const std::vector<ExpectedDigest>& digests) {
    std::vector<std::string> names;
    for (const ExpectedDigest& digest : digests) {
        names.push_back(digest.name);
    }
    return names;
}

// Here z.txt comes first and again at the end: it stays in front, ahead of a.dat and m.txt, but
// carries "last" instead of "1". The names are out of alphabetical order on purpose of the check,
// so a container that sorts its keys would fail.
TEST_F(ConfigTest, MappingsKeepFileOrderAndRepeatedKeysKeepFirstPositionLastValue) {
    write_file(path("patch_app_config.json"), R"({
        "output_structure": {"z.txt": "1", "a.dat": "", "m.txt": "2", "z.txt": "last"},
        "checksums": {"b": "x", "a": "y"}
    })");
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_EQ(printed, "");
    const std::vector<PlanEntry>& plan = config.output_structure;
    EXPECT_EQ(names_of(plan), (std::vector<std::string>{"z.txt", "a.dat", "m.txt"}));
    EXPECT_EQ(plan.front().entry.sub_dir, "last");
    EXPECT_EQ(names_of(config.checksums), (std::vector<std::string>{"b", "a"}));
}

// A bad value costs no more than its own key. The number 5 leaves default_source_dir at its
// built-in text while the title beside it is still taken, and the two absent keys fall back as
// well.
TEST_F(ConfigTest, DefaultsApplyKeyByKey) {
    write_file(path("patch_app_config.json"),
               R"({"patch_title": "汉化补丁", "default_source_dir": 5})");
    std::string printed;
    const PatchConfig config = load_capturing(path("patch_app_config.json"), printed);
    EXPECT_EQ(config.patch_title, "汉化补丁");
    EXPECT_EQ(config.patch_filename, "patch.dat");
    // A value that is not text cannot be a field's text.
    EXPECT_EQ(config.default_source_dir, "../sour");
    EXPECT_EQ(config.default_target_dir, "../chinese");
}

struct OutputEntryCase {
    const char* label;
    std::string filename;
    // A JSON value rather than a text, so that a row can hold the short form, the object form, a
    // number or null.
    ConfigJson value;
    std::string sub_dir;
    std::string process_type;
    // False when the folder was given as something other than text. sub_dir is empty then, and
    // this flag is what tells such an entry from one that really asks for the empty folder.
    bool sub_dir_is_text;
};

class OutputEntryTest : public ::testing::TestWithParam<OutputEntryCase> {};

TEST_P(OutputEntryTest, ReadsBothForms) {
    const auto& param = GetParam();
    const std::vector<PlanEntry> plan = typed_plan({{param.filename, param.value}});
    // An ASSERT, because front() on an empty plan would be undefined.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan.front().filename, param.filename);
    const OutputEntry& entry = plan.front().entry;
    EXPECT_EQ(entry.sub_dir, param.sub_dir);
    EXPECT_EQ(entry.process_type, param.process_type);
    EXPECT_EQ(entry.sub_dir_is_text, param.sub_dir_is_text);
}

// In the short form the file name picks the type: exactly ".dat" gives rebuild, any other ending
// gives copy, and "DATA.DAT" counts as another. In the object form the name has no say, so
// data.dat without a type is copied. An unknown type such as "move" is kept as it stands, and one
// that is not text becomes empty instead of falling back to copy. A short value of 7 loses its
// folder but still gets its type from the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputEntryTest,
    ::testing::Values(
        OutputEntryCase{"ShortDatIsRebuilt", "data.dat", "", "", "rebuild", true},
        OutputEntryCase{"ShortOtherIsCopied", "movie.bik", "video", "video", "copy", true},
        OutputEntryCase{"ShortEndingIsCaseSensitive", "DATA.DAT", "", "", "copy", true},
        OutputEntryCase{"ObjectDefaultsToCopyEvenForDat", "data.dat", ConfigJson::object(), "",
                        "copy", true},
        OutputEntryCase{"ObjectWithMembers", "data.dat",
                        ConfigJson{{"dir", "x/y"}, {"type", "rebuild"}}, "x/y", "rebuild", true},
        OutputEntryCase{"ObjectUnknownType", "a.txt", ConfigJson{{"type", "move"}}, "", "move",
                        true},
        OutputEntryCase{"ObjectTypeNotText", "a.txt", ConfigJson{{"type", 3}}, "", "", true},
        OutputEntryCase{"ObjectDirNotText", "a.txt", ConfigJson{{"dir", 3}}, "", "copy", false},
        OutputEntryCase{"ShortValueNotText", "a.dat", 7, "", "rebuild", false},
        OutputEntryCase{"ShortNull", "a.txt", nullptr, "", "copy", false}),
    [](const auto& info) { return info.param.label; });

// The comparison with a whole default configuration also shows that no wrong value is half used:
// the list ["a"] makes no digest entry and the text "a.dat" no plan entry. None of these kinds
// throws.
TEST(ConfigReaderTest, KeysOfTheWrongKindKeepTheirDefaultsOrReadAsEmpty) {
    EXPECT_EQ(read_config_text(R"({"patch_title": ["x"], "patch_filename": null,
        "default_source_dir": {}, "default_target_dir": true, "checksums": ["a"],
        "output_structure": "a.dat", "output_checksums": 3})"),
              PatchConfig{});
}

// Either mapping of digests: a value that is not text is kept as its JSON and matches nothing.
TEST(ConfigReaderTest, DigestsThatAreNotTextAreKeptAsWritten) {
    const ConfigJson digests = ConfigJson::parse(
        R"({"a": "d41d8cd98f00b204e9800998ecf8427e", "b": 12, "c": null, "d": {"x": [1, true]},
            "e": 1.5})");
    const std::vector<ExpectedDigest> expected = {{"a", "d41d8cd98f00b204e9800998ecf8427e", true},
                                                  {"b", "12", false},
                                                  {"c", "null", false},
                                                  {"d", R"({"x":[1,true]})", false},
                                                  {"e", "1.5", false}};
    // The same value goes under both keys, so a difference in how the two mappings are read would
    // show.
    const PatchConfig config =
        typed_config({{"checksums", digests}, {"output_checksums", digests}});
    EXPECT_EQ(config.checksums, expected);
    EXPECT_EQ(config.output_checksums, expected);
    EXPECT_TRUE(expected[0].matches("d41d8cd98f00b204e9800998ecf8427e"));
    // The stored text is "12" and equal to the argument, yet it must not match: a digest written
    // as a number is there to be shown, not compared.
    EXPECT_FALSE(expected[1].matches("12"));
}

// The later output_structure replaces the earlier one and is not merged with it: x.txt is gone,
// and y.dat has the empty folder instead of "old".
TEST(ConfigReaderTest, RepeatedTopLevelKeyTakesItsLastValueWhole) {
    const PatchConfig config = read_config_text(R"({"patch_title": "a",
        "output_structure": {"x.txt": "", "y.dat": "old"}, "patch_title": "b",
        "output_structure": {"y.dat": ""}})");
    EXPECT_EQ(config.patch_title, "b");
    EXPECT_EQ(config.output_structure,
              (std::vector<PlanEntry>{{"y.dat", OutputEntry{"", "rebuild", true}}}));
}

// Large objects are read through an index of their keys; a repeated key keeps its first position
// and takes its last value wherever it repeats, before the index is made and after.
TEST(ConfigReaderTest, RepeatedKeysInLargeObjectsKeepTheirFirstPositionAtEveryLevel) {
    std::string members;
    std::vector<std::string> names;
    // Forty members, f0 to f39, each followed by a comma and a space so that the repeats can be
    // appended directly. The text then holds 43 members but must still yield 40 names.
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        members += "\"f" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\", ";
    }
    // the first of them and one from after the index was made, again
    members +=
        R"("f0": "again0", "f30": "again30", "f1": {"dir": "x", "dir": "y", "type": "copy"})";
    const std::string mapping = "{" + members + "}";
    const PatchConfig config =
        read_config_text(R"({"checksums": )" + mapping + R"(, "output_structure": )" + mapping +
                         R"(, "output_checksums": )" + mapping + "}");
    // Position i must hold fi, so a repeated key that moved to the end, or was added a second
    // time, shows in the list of names and in the entries picked out by index.
    for (const auto* digests : {&config.checksums, &config.output_checksums}) {
        EXPECT_EQ(names_of(*digests), names);
        EXPECT_EQ((*digests)[0], (ExpectedDigest{"f0", "again0", true}));
        EXPECT_EQ((*digests)[30], (ExpectedDigest{"f30", "again30", true}));
        // kept as its JSON, with its own repeated key read the same way
        EXPECT_EQ((*digests)[1], (ExpectedDigest{"f1", R"({"dir":"y","type":"copy"})", false}));
    }
    EXPECT_EQ(names_of(config.output_structure), names);
    EXPECT_EQ(config.output_structure[0].entry.sub_dir, "again0");
    EXPECT_EQ(config.output_structure[30].entry.sub_dir, "again30");
    // f1 began as the text "v1" and was repeated as an object, so its kind changes along with its
    // value. Inside that object dir occurs twice, and the later "y" counts.
    EXPECT_EQ(config.output_structure[1].entry, (OutputEntry{"y", "copy", true}));
    // The digest of f1 is held as JSON text with its flag off. It has to be written as an object
    // again; written as a quoted text, it would come back with the flag on.
    EXPECT_EQ(read_config_text(config_file_text(config)), config);
}

// Exactly as deep as before: a value inside more than 512 open arrays and objects is refused, and
// so is an array or object opened inside 512 of them.
TEST(ConfigReaderTest, NestingIsRefusedBeyondTheSameDepth) {
    // Wraps the given text in that many arrays, as the digest of a.dat. An empty inside leaves the
    // innermost array empty.
    const auto nested = [](int arrays, const std::string& inside) {
        return R"({"checksums": {"a.dat": )" + std::string(arrays, '[') + inside +
               std::string(arrays, ']') + "}}";
    };
    // the top-level object and "checksums" are open around the arrays
    const struct {
        // With the two outer objects, 510 arrays put the 1 inside 512 open containers, which is
        // accepted, and 511 put it inside 513, which is refused. An empty container counts by
        // where it stands: {} within 510 arrays is inside 512 and passes, while {"k": 1} there is
        // refused, since its 1 is one level deeper.
        int arrays;
        std::string inside;
        bool refused;
    } cases[] = {{510, "1", false},  {511, "1", true},  {511, "", false},          {512, "", true},
                 {510, "{}", false}, {511, "{}", true}, {510, R"({"k": 1})", true}};
    for (const auto& c : cases) {
        const std::string text = nested(c.arrays, c.inside);
        SCOPED_TRACE(std::to_string(c.arrays) + " arrays around " + c.inside);
        if (c.refused) {
            EXPECT_THROW(read_config_text(text), std::exception);
        } else {
            // Arrays nested like this are no digest text, so an accepted case is kept as its JSON.
            // Comparing it with a separate parse shows that no level was lost.
            EXPECT_EQ(read_config_text(text).checksums.at(0).md5,
                      ConfigJson::parse(text)["checksums"]["a.dat"].dump());
        }
    }
}

TEST(ConfigReaderTest, OneLeadingByteOrderMarkIsSkipped) {
    EXPECT_EQ(read_config_text("\xEF\xBB\xBF{\"patch_filename\": \"p.dat\"}").patch_filename,
              "p.dat");
    // After the mark comes valid JSON that is no object, hence the defaults. The mark alone, two
    // lines down, leaves empty text and is refused like an empty file.
    EXPECT_EQ(read_config_text("\xEF\xBB\xBF[]"), PatchConfig{});
    EXPECT_THROW(read_config_text("\xEF\xBB\xBF\xEF\xBB\xBF{}"), std::exception);
    EXPECT_THROW(read_config_text("\xEF\xBB\xBF"), std::exception);
}

// The author's side writes what the program reads: every odd value comes back the same.
TEST(ConfigReaderTest, WrittenConfigurationReadsBackTheSame) {
    PatchConfig config;
    config.patch_title = "汉化补丁 \"v2\"";
    // The backslash here and the quotes in the title have to be escaped in the file, or the text
    // would not read back.
    config.default_target_dir = "D:\\游戏";
    config.checksums = {{"data.dat", "d41d8cd98f00b204e9800998ecf8427e", true},
                        {"odd.dat", R"({"x":[1,true]})", false}};
    // The rows force the writer to choose its form with care. data.dat fits the short form, but
    // copy.dat does not, because a short .dat entry would read back as rebuild. untyped.txt needs
    // its empty type carried over, since leaving it out would read as copy. dirless.txt has to
    // keep both a folder that is not text and a type its ending would not give.
    config.output_structure = {{"data.dat", {"", "rebuild", true}},
                               {"copy.dat", {"pak", "copy", true}},
                               {"movie.bik", {"movies/deep", "copy", true}},
                               {"moved.txt", {"", "move", true}},
                               {"untyped.txt", {"", "", true}},
                               {"dirless.dat", {"", "rebuild", false}},
                               {"dirless.txt", {"", "rebuild", false}}};
    config.output_checksums = {{"pak/copy.dat", "0", true}, {"movies/deep/movie.bik", "7", false}};

    const std::string text = config_file_text(config);
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_NE(text.find(R"("data.dat": "")"), std::string::npos) << "short form: " << text;
    EXPECT_EQ(read_config_text(text), config);
}

// A configuration of one edition, as every one written so far, reads and is written exactly as it
// always was.
TEST(ConfigReaderTest, SingleDigestsAreReadAndWrittenAsBefore) {
    // Compared byte for byte at the end, so indentation, key order, the bare number 12 and the
    // final line break all count. There is no "editions" key, and the writer must not add one.
    const std::string text = R"({
    "patch_title": "汉化补丁",
    "patch_filename": "patch.dat",
    "default_source_dir": "../sour",
    "default_target_dir": "../chinese",
    "checksums": {
        "data.dat": "d41d8cd98f00b204e9800998ecf8427e",
        "odd.dat": 12
    },
    "output_structure": {
        "data.dat": ""
    },
    "output_checksums": {
        "data.dat": "0123456789abcdef0123456789abcdef"
    }
}
)";
    const PatchConfig config = read_config_text(text);
    EXPECT_EQ(config.checksums,
              (std::vector<ExpectedDigest>{{"data.dat", "d41d8cd98f00b204e9800998ecf8427e", true},
                                           {"odd.dat", "12", false}}));
    EXPECT_EQ(
        config.output_checksums,
        (std::vector<ExpectedDigest>{{"data.dat", "0123456789abcdef0123456789abcdef", true}}));
    EXPECT_EQ(config_file_text(config), text);
}

// A list of digests, one for each edition: any of them matches, the first is the one shown. A list
// that is empty or holds anything but texts matches nothing and is shown as written.
TEST(ConfigReaderTest, ADigestListMatchesAnyOfItsTexts) {
    // The shown text is what md5 holds after reading; the two lists go through matches() one by
    // one. "AA" against "aa" shows that letter case counts.
    const struct {
        const char* value;
        std::string shown;
        bool is_text;
        std::vector<std::string> matching;
        std::vector<std::string> not_matching;
    } cases[] = {
        {R"("aa")", "aa", true, {"aa"}, {"bb", "AA"}},
        {R"(["aa", "bb", "cc"])",
         "aa",
         true,
         {"aa", "bb", "cc"},
         {"dd", "", R"(["aa","bb","cc"])"}},
        {R"(["aa"])", "aa", true, {"aa"}, {"bb"}},
        {R"(["aa", "aa", "bb"])", "aa", true, {"aa", "bb"}, {"cc"}},
        {R"([])", "[]", false, {}, {"", "[]"}},
        {R"(["aa", 1])", R"(["aa",1])", false, {}, {"aa", "1"}},
        {R"(["aa", null])", R"(["aa",null])", false, {}, {"aa"}},
        {R"([["aa"]])", R"([["aa"]])", false, {}, {"aa"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Both digest mappings get the same text, so the checks below run once for checksums and
        // once for output_checksums.
        const std::string mapping = std::string(R"({"a.dat": )") + c.value + "}";
        const PatchConfig config = read_config_text(R"({"checksums": )" + mapping +
                                                    R"(, "output_checksums": )" + mapping + "}");
        for (const auto* digests : {&config.checksums, &config.output_checksums}) {
            ASSERT_EQ(digests->size(), 1u);
            const ExpectedDigest& digest = digests->front();
            EXPECT_EQ(digest.md5, c.shown);
            EXPECT_EQ(digest.md5_is_text, c.is_text);
            for (const std::string& actual : c.matching) {
                EXPECT_TRUE(digest.matches(actual)) << actual;
            }
            // For the lists that are refused as a whole this loop carries the proof, their list of
            // matches being empty: ["aa", 1] must not match even "aa".
            for (const std::string& actual : c.not_matching) {
                EXPECT_FALSE(digest.matches(actual)) << actual;
            }
        }
    }
}

// Several digests are written as a list and one as a text; "editions" is written only where
// there are names, and a name that was not text comes back as its JSON.
TEST(ConfigReaderTest, ListsAndEditionsAreWrittenAsTheyRead) {
    const PatchConfig config = read_config_text(R"({
        "editions": ["Steam", "光盘版", 3],
        "checksums": {"a.dat": ["a1", "a2", "a1"], "b.dat": "b", "c.dat": ["c"], "d.dat": []},
        "output_checksums": {"a.dat": ["x1", "x2", "x3"]}})");
    EXPECT_EQ(config.editions, (std::vector<std::string>{"Steam", "光盘版", "3"}));
    // The first digest goes into md5 and the others into the last field. The second "a1" is kept
    // because a digest's place in the list is its edition number; dropping repeats would shift the
    // later ones.
    EXPECT_EQ(config.checksums, (std::vector<ExpectedDigest>{{"a.dat", "a1", true, {"a2", "a1"}},
                                                             {"b.dat", "b", true, {}},
                                                             {"c.dat", "c", true, {}},
                                                             {"d.dat", "[]", false, {}}}));

    const std::string text = config_file_text(config);
    const ConfigJson written = ConfigJson::parse(text);
    EXPECT_EQ(written["editions"], ConfigJson::parse(R"(["Steam", "光盘版", "3"])"));
    EXPECT_EQ(written["checksums"].dump(),
              R"({"a.dat":["a1","a2","a1"],"b.dat":"b","c.dat":"c","d.dat":[]})");
    EXPECT_EQ(written["output_checksums"].dump(), R"({"a.dat":["x1","x2","x3"]})");
    // The text may differ from what was read, as ["c"] is now "c" and the name 3 is now "3", but
    // the configuration it gives must be the same.
    EXPECT_EQ(read_config_text(text), config);

    EXPECT_FALSE(ConfigJson::parse(config_file_text(PatchConfig{})).contains("editions"));
    // Anything but a list counts as no names at all, without an error; a lone text is not taken as
    // a single name.
    for (const char* not_a_list : {R"("Steam")", "{}", "null"}) {
        EXPECT_EQ(read_config_text(std::string(R"({"editions": )") + not_a_list + "}").editions,
                  std::vector<std::string>{})
            << not_a_list;
    }
}

// Each source's i-th digest belongs to edition i; a lone digest to every edition.
TEST(ConfigReaderTest, TheEditionIsTheOneEverySourceMatches) {
    // y.dat fits all three editions and z2 belongs to both B and C, so x.dat alone can tell those
    // two apart.
    const PatchConfig three = read_config_text(R"({"editions": ["A", "B", "C"],
        "checksums": {"x.dat": ["x1", "x2", "x3"], "y.dat": "y", "z.dat": ["z1", "z2", "z2"]}})");
    const PatchConfig unnamed =
        read_config_text(R"({"checksums": {"x.dat": ["x1", "x2"], "y.dat": ["y1", "y1"]}})");
    const PatchConfig single = read_config_text(R"({"checksums": {"x.dat": "x", "y.dat": "y"}})");
    const PatchConfig short_list =
        read_config_text(R"({"editions": ["A", "B", "C"], "checksums": {"x.dat": ["x1", "x2"]}})");
    const struct {
        const char* label;
        // A reference, which saves copying. The temporary in the last row stays valid because
        // brace initialisation extends its life to that of the array.
        const PatchConfig& config;
        // One digest for each source, in the order in which checksums lists them.
        std::vector<std::string> actual;
        std::optional<std::size_t> edition;
    } cases[] = {
        {"first", three, {"x1", "y", "z1"}, 0},
        {"second", three, {"x2", "y", "z2"}, 1},
        {"third, a digest shared with the second", three, {"x3", "y", "z2"}, 2},
        {"sources of two editions", three, {"x1", "y", "z2"}, std::nullopt},
        {"a digest of none", three, {"x9", "y", "z1"}, std::nullopt},
        {"a lone digest that does not match", three, {"x1", "n", "z1"}, std::nullopt},
        {"fewer digests than sources", three, {"x1", "y"}, std::nullopt},
        {"without names, by place", unnamed, {"x2", "y1"}, 1},
        {"one edition", single, {"x", "y"}, 0},
        {"a list shorter than the names", short_list, {"x2"}, 1},
        {"beyond a short list", short_list, {"x3"}, std::nullopt},
        {"no source listed", PatchConfig{}, {}, std::nullopt},
    };
    // Take {"x3", "y", "z2"}: x3 leaves edition 2, y allows all of them, z2 allows 1 and 2, so the
    // answer is 2. With {"x1", "y", "z2"} the sets are 0 and {1, 2}, which share nothing. No
    // sources at all give no edition either, rather than the first.
    for (const auto& c : cases) {
        EXPECT_EQ(matching_edition(c.config, c.actual), c.edition) << c.label;
    }
    // The count follows the names or the longest digest list, whichever is greater: three names
    // outweigh a list of two, and with neither names nor lists there is still one edition.
    EXPECT_EQ(edition_count(three), 3u);
    EXPECT_EQ(edition_count(unnamed), 2u);
    EXPECT_EQ(edition_count(single), 1u);
    EXPECT_EQ(edition_count(short_list), 3u);
    EXPECT_EQ(edition_name(three, 1), "B");
    EXPECT_EQ(edition_name(unnamed, 1), "");
}

// A file that is not what its own name lists may be another listed file, of some edition.
TEST(ConfigReaderTest, AMismatchingFileIsFoundUnderTheOtherNames) {
    // d.dat repeats b2 for both editions and shares it with b.dat, so one digest can lead to
    // several names. The number under e.dat is there to show that "5" finds nothing.
    const PatchConfig config = read_config_text(R"({"editions": ["A", "B"],
        "checksums": {"a.dat": ["a1", "a2"], "b.dat": ["b1", "b2"], "c.dat": "c",
                      "d.dat": ["b2", "b2"], "e.dat": 5}})");
    const struct {
        std::string name;
        std::string actual;
        // Follows the order of checksums, each name with the zero-based editions it matched. For
        // a.dat with "b2" that is b.dat in edition 1 and d.dat in 0 and 1. A lone digest such as
        // "c" reports both editions, and the file's own name is skipped, so "a2" finds nothing for
        // a.dat.
        std::vector<OtherNameMatch> found;
    } cases[] = {
        {"a.dat", "b2", {{"b.dat", {1}}, {"d.dat", {0, 1}}}},
        {"a.dat", "c", {{"c.dat", {0, 1}}}},
        {"a.dat", "a2", {}},  // its own, not another's
        {"b.dat", "b2", {{"d.dat", {0, 1}}}},
        {"a.dat", "zz", {}},
        {"a.dat", "5", {}},
        {"x.dat", "a1", {{"a.dat", {0}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_under_other_names(config, c.name, c.actual), c.found)
            << c.name << " " << c.actual;
    }
}

// A configuration tells apart at most 64 editions, by names or by a list of digests; one with more
// is refused as unreadable, saying why, so that no mismatch goes through millions of them.
TEST_F(ConfigTest, MoreEditionsThanTheLimitAreRefusedAsUnreadable) {
    // Gives the texts v0, v1 and so on, which serve equally well as edition names and as a list of
    // digests.
    const auto names = [](std::size_t count) {
        ConfigJson list = ConfigJson::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back("v" + std::to_string(i));
        }
        return list;
    };
    const struct {
        const char* label;
        ConfigJson config;
        // The number the error must quote, or nothing where the configuration is accepted.
        std::optional<std::size_t> refused_count;
    } cases[] = {
        {"64 names", {{"editions", names(64)}}, std::nullopt},
        {"65 names", {{"editions", names(65)}}, 65},
        {"a list of 64 digests", {{"checksums", {{"a.dat", names(64)}}}}, std::nullopt},
        {"a list of 65 digests", {{"checksums", {{"a.dat", names(65)}}}}, 65},
        {"an output's list of 1000", {{"output_checksums", {{"a.dat", names(1000)}}}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This local hides the fixture's path() helper for the rest of the loop, which is why the
        // file name is joined to root_ directly.
        const fs::path path = root_ / "patch_app_config.json";
        write_file(path, c.config.dump());
        std::string printed;
        const PatchConfig config = load_capturing(path, printed);
        if (!c.refused_count) {
            // The message is evaluated only when the check fails, that is, when there is an error
            // to dereference.
            EXPECT_FALSE(config.load_error) << *config.load_error;
            continue;
        }
        ASSERT_TRUE(config.load_error);
        EXPECT_EQ(*config.load_error, "其中区分了 " + std::to_string(*c.refused_count) +
                                          " 个版本（editions 或校验值列表），超过了上限 64 个");
        // The reader itself throws for the same text. load_config turns that into the load_error
        // checked above, so both ways in keep to the limit.
        EXPECT_THROW(read_config_text(c.config.dump()), TooManyEditions);
    }
}

// The search for a mismatched file under other names hears a stop: with one asked for, it ends
// long before it has gone through a long list.
TEST(ConfigReaderTest, TheSearchUnderOtherNamesEndsOnAStop) {
    PatchConfig config;
    config.editions = {"A", "B"};
    // Every entry has the same digest and none is called x.dat, so each one visited adds a match
    // and the size of the result tells how far the search went.
    for (int i = 0; i < 100000; ++i) {
        ExpectedDigest digest;
        digest.name = std::to_string(i) + ".dat";
        digest.md5 = "same";
        config.checksums.push_back(digest);
    }
    // The run without a token shows that the search does reach all 100000 entries; otherwise a
    // short result below would prove nothing.
    EXPECT_EQ(matches_under_other_names(config, "x.dat", "same").size(), 100000u);
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so timing plays no part. The bound leaves room for a
    // search that looks at the token only now and then, and a stopped search returns what it has
    // instead of throwing.
    EXPECT_LT(matches_under_other_names(config, "x.dat", "same", stop.get_token()).size(), 4096u);
}

}  // namespace
}  // namespace patch_app::testing
