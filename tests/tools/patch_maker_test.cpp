/*
 * Lays out an original and a modded folder, has make_distribution turn their differences into a
 * distribution folder, and checks both what lands there and what patching with it yields. The
 * round trip starts from write_trees, compares the written configuration field by field, then
 * applies the patch and compares the output with the modded files byte for byte. Smaller tests
 * vary one condition, and a table of refusals feeds one parameterised test. The last test runs the
 * program itself through the shell. The trees must be in place before make_distribution is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/config/config.hpp"
#include "run/config_json.hpp"
#include "sample_data/pseudo_random.hpp"
#include "tools/distribution_builder.hpp"
#include "tools/maker_test_support.hpp"

namespace patch_app::testing {
namespace {

// The program test at the end pipes the same words in as a literal and then opens the patch with
// this constant, so the two spellings have to agree.
const std::string kPassword = "open-sesame-2024";

// Writes the archive and then spoils one of its zero gaps, as a packer other than the tool's own
// might leave it.
void write_dat_with_dirty_gap(const fs::path& path, const std::vector<DatEntry>& entries) {
    // The file is first written whole and clean, then read back, so that the single byte changed
    // below is the one departure from the usual layout. The entry list must not be empty, because
    // front() is called on it.
    write_dat(path, entries);
    std::string bytes = read_file(path);
    // A 16-byte header and one 64-byte record per entry come before the first entry's data, so
    // this is the first byte after that data. For odd.dat it is 16 + 128 + 3 = 147, and the next
    // entry starts at 512.
    const std::size_t gap = 16 + 64 * entries.size() + entries.front().data.size();
    // On a multiple of 512 the next entry would start right here and the X would spoil its data,
    // not a gap. A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_NE(gap % 512, 0u) << "the first entry must leave a gap";
    bytes[gap] = 'X';
    write_file(path, bytes);
}

class PatchMakerTest : public MakerTest {
  protected:
    // Archives with changed and unchanged entries, one not named ".dat", one nested, one laid
    // out differently; plain files changed, new and unchanged, in folders too; one file deleted.
    void write_trees() {
        // The name with the byte E9 is not valid UTF-8, so it shows that entry names pass through
        // the configuration and the patch as raw bytes.
        const std::vector<DatEntry> data = {{"a.txt", "alpha"},
                                            {"b.bin", pseudo_random_bytes(600, 1)},
                                            {"sub/c.txt", "gamma"},
                                            {"caf\xE9.txt", "cafe"},
                                            {"d.txt", "delta"}};
        write_dat(original_dir() / "data.dat", data);
        // b.bin grows from 600 to 1500 bytes, which moves what follows: sub/c.txt starts at 1536
        // in the original and at 2048 here. The unchanged d.txt therefore has to be placed anew as
        // well. a.txt and d.txt keep their content, so the archive mixes changed and unchanged
        // entries.
        write_dat(modded_dir() / "data.dat", {{"a.txt", "alpha"},
                                              {"b.bin", pseudo_random_bytes(1500, 2)},
                                              {"sub/c.txt", "gamma, translated"},
                                              {"caf\xE9.txt", "caf\xC3\xA9"},
                                              {"d.txt", "delta"}});
        // Has the archive layout without the .dat ending, so the configuration must state the type
        // "rebuild" for it, while data.dat gets by with a bare folder string.
        write_dat(original_dir() / "voice.pak",
                  {{"v1.ogg", pseudo_random_bytes(700, 3)}, {"v2.ogg", "v2"}});
        write_dat(modded_dir() / "voice.pak",
                  {{"v1.ogg", pseudo_random_bytes(700, 3)}, {"v2.ogg", "V2!"}});
        const std::vector<DatEntry> same = {{"x", pseudo_random_bytes(2000, 4)}};
        // Identical on both sides, so it must show up neither in planned_files_ nor in the
        // checksums or the output structure.
        write_dat(original_dir() / "same.dat", same);
        write_dat(modded_dir() / "same.dat", same);
        // An archive below the top folder is delivered whole and not rebuilt, which the round trip
        // sees as type "copy" and as a warning.
        write_dat(original_dir() / "sounds/se.dat", {{"hit.wav", "hit"}});
        write_dat(modded_dir() / "sounds/se.dat", {{"hit.wav", "HIT"}});
        write_dat(original_dir() / "odd.dat", {{"o1", "one"}, {"o2", "two"}});
        // The stray byte in the gap cannot come out of a rebuild, which would leave zeros there,
        // so this archive has to be copied whole although it lies at the top.
        write_dat_with_dirty_gap(modded_dir() / "odd.dat", {{"o1", "one"}, {"o2", "TWO"}});

        write_file(original_dir() / "readme.txt", "old readme");
        write_file(modded_dir() / "readme.txt", "new readme");
        write_both(original_dir(), modded_dir(), "config.ini", "unchanged");
        write_file(original_dir() / "movie/intro.txt", "old intro");
        write_file(modded_dir() / "movie/intro.txt", "新的片头");
        // New and empty at once: it has no original to differ from and no bytes to carry, yet it
        // must still be planned and created.
        write_file(modded_dir() / "movie/new.txt", "");
        write_file(modded_dir() / path_from_utf8("movie/deep/字幕.bin"),
                   pseudo_random_bytes(300000, 5));
        // Has no modded counterpart. Applying a patch writes files but removes none, so this one
        // can only lead to a warning.
        write_file(original_dir() / "old_only.txt", "gone in the mod");
    }

    // The files write_trees leaves changed or new, in byte order. Sorted listings and the dumped
    // output checksums are compared against this order, so a file added to write_trees belongs at
    // its sorted place here. same.dat, config.ini and old_only.txt are left out on purpose.
    const std::vector<std::string> planned_files_ = {
        "data.dat", "movie/deep/字幕.bin", "movie/intro.txt", "movie/new.txt",
        "odd.dat",  "readme.txt",          "sounds/se.dat",   "voice.pak"};
};

TEST_F(PatchMakerTest, RoundTripReproducesEveryChangedFile) {
    write_trees();
    write_file(path("readme-source.txt"), "使用说明\r\nHow to use\n");
    // The local variable hides the method of the same name already in its own initialiser, hence
    // the explicit this.
    MakerOptions options = this->options();
    options.readme_path = path("readme-source.txt");
    options.patch_title = "测试补丁";
    // Taken after the trees and the readme are written and before the run, so that a later
    // difference can only come from the run.
    const auto before = snapshot();
    RecordingLog log;
    make_distribution(options, kPassword, log);

    EXPECT_EQ(list_tree(out_dir()),
              (std::vector<std::string>{"patch.dat", "patch_app_config.json", "readme.txt"}));
    // The source mixes CRLF and LF line ends; both must arrive untouched.
    EXPECT_EQ(read_file(out_dir() / "readme.txt"), "使用说明\r\nHow to use\n");
    // Nothing else appeared beside the distribution and the two folders were only read.
    auto after = snapshot();
    // Walks the earlier names, so files the run adds do not fail here. A file that vanished is
    // looked up as an empty string and differs from its former content.
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(after[name], bytes) << name;
    }
    std::vector<std::string> top_level;
    for (const auto& item : fs::directory_iterator(root_)) {
        top_level.push_back(item.path().filename().string());
    }
    // A directory iterator promises no order.
    std::sort(top_level.begin(), top_level.end());
    EXPECT_EQ(top_level,
              (std::vector<std::string>{"dist", "modded", "original", "readme-source.txt", "tmp"}));
    // The folder for temporary files may stay, but nothing may be left in it.
    EXPECT_TRUE(list_tree(temp_location()).empty());

    const std::string config_text = read_file(out_dir() / kConfigFileName);
    EXPECT_FALSE(config_text.starts_with("\xEF\xBB\xBF"));
    const ConfigJson config = ConfigJson::parse(config_text);
    EXPECT_EQ(config["patch_title"], "测试补丁");
    EXPECT_EQ(config["patch_filename"], "patch.dat");
    // The sums are those of the original archives and cover just the two that are rebuilt from the
    // user's own data. Copied files, odd.dat and se.dat among them, come whole out of the patch
    // and need no matching source. Comparing the dumps also pins the order of the keys.
    EXPECT_EQ(config["checksums"].dump(),
              ConfigJson({{"data.dat", md5_hex(read_file(original_dir() / "data.dat"))},
                          {"voice.pak", md5_hex(read_file(original_dir() / "voice.pak"))}})
                  .dump());
    // Keys are bare file names and the value is the folder: movie/intro.txt becomes
    // "intro.txt":"movie". The longer form with a type appears where the name alone would suggest
    // the wrong one, so for a .dat that is copied and for an archive not called .dat that is
    // rebuilt.
    EXPECT_EQ(config["output_structure"].dump(),
              R"({"data.dat":"","intro.txt":"movie","new.txt":"movie",)"
              R"("odd.dat":{"dir":"","type":"copy"},"readme.txt":"",)"
              R"("se.dat":{"dir":"sounds","type":"copy"},)"
              R"("voice.pak":{"dir":"","type":"rebuild"},"字幕.bin":"movie/deep"})");
    // every file the run writes, by its place below the output folder, in that order
    ConfigJson output_checksums = ConfigJson::object();
    for (const std::string& name : planned_files_) {
        // Hashed from the modded folder, since that is what the output has to equal.
        output_checksums[name] = md5_hex(read_file(modded_dir() / path_from_utf8(name)));
    }
    EXPECT_EQ(config["output_checksums"].dump(), output_checksums.dump());
    EXPECT_TRUE(log.warned({"old_only.txt", "cannot delete"}));
    EXPECT_TRUE(log.warned({"sounds/se.dat", "only archives at the top"}));
    EXPECT_TRUE(log.warned({"odd.dat", "not laid out", "gap"}));

    const RecordingReporter reporter = apply(path("output"), kPassword);
    // The streamed part is evaluated only when the check fails, so front() is not reached with an
    // empty list.
    ASSERT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.infos(),
              (std::vector<std::pair<std::string, std::string>>{{"成功", "补丁应用成功！"}}));
    std::vector<std::string> expected_tree = planned_files_;
    // list_tree reports folders too, with a slash at the end. They are appended and sorted in,
    // because the comparison is by position.
    expected_tree.insert(expected_tree.end(), {"movie/", "movie/deep/", "sounds/"});
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(list_tree(path("output")), expected_tree);
    for (const std::string& name : planned_files_) {
        EXPECT_EQ(read_file(path("output") / path_from_utf8(name)),
                  read_file(modded_dir() / path_from_utf8(name)))
            << name;
    }
}

TEST_F(PatchMakerTest, PasswordIsNowhereInTheClear) {
    write_trees();
    // Mentions the word but not the password itself, so the run must go through without a warning
    // about it.
    write_file(path("readme-source.txt"), "Ask the author for the password.\n");
    MakerOptions options = this->options();
    options.readme_path = path("readme-source.txt");
    RecordingLog log;
    make_distribution(options, kPassword, log);

    // Pins the number of files first; with an empty folder the loop below would pass without
    // checking anything.
    ASSERT_EQ(list_tree(out_dir()).size(), 3u);
    for (const std::string& name : list_tree(out_dir())) {
        EXPECT_EQ(read_file(out_dir() / name).find(kPassword), std::string::npos) << name;
    }
    EXPECT_FALSE(log.warned({"password"}));
}

TEST_F(PatchMakerTest, ReadmeThatTellsThePasswordIsOnlyAWarning) {
    write_file(original_dir() / "a.txt", "a");
    write_file(modded_dir() / "a.txt", "b");
    // The readme is the one place where the password may appear. In the configuration or the patch
    // the same thing ends the run, as the last two refusal cases show.
    write_file(path("readme-source.txt"), "密码: " + kPassword + "\n");
    MakerOptions options = this->options();
    options.readme_path = path("readme-source.txt");
    RecordingLog log;
    make_distribution(options, kPassword, log);
    EXPECT_TRUE(log.warned({"readme.txt tells the password"}));
    EXPECT_TRUE(fs::exists(out_dir() / "readme.txt"));
}

TEST_F(PatchMakerTest, EmptyDistributionFolderIsUsed) {
    write_file(original_dir() / "a.txt", "a");
    write_file(modded_dir() / "a.txt", "b");
    // Existing but empty is accepted, whereas a folder with a file in it is among the refusals. No
    // readme is set here, so two files come out and not three.
    fs::create_directories(out_dir());
    RecordingLog log;
    make_distribution(options(), kPassword, log);
    EXPECT_EQ(list_tree(out_dir()),
              (std::vector<std::string>{"patch.dat", "patch_app_config.json"}));
}

TEST_F(PatchMakerTest, ArchiveWithoutChangedEntriesButNewLayoutIsRebuilt) {
    // The original carries something in bytes 12-15; the rebuild always writes zeros there.
    write_dat(original_dir() / "data.dat", {{"a", "alpha"}, {"b", "beta"}});
    std::string bytes = read_file(original_dir() / "data.dat");
    // The entries are equal on both sides, so this header byte is the whole difference between the
    // two archives.
    bytes[12] = '\x7F';
    write_file(original_dir() / "data.dat", bytes);
    write_dat(modded_dir() / "data.dat", {{"a", "alpha"}, {"b", "beta"}});
    RecordingLog log;
    make_distribution(options(), kPassword, log);
    const ConfigJson config = ConfigJson::parse(read_file(out_dir() / kConfigFileName));
    // The bare string stands for a rebuild, here with no changed entry. That is enough to
    // reproduce the modded file, because the rebuild writes zeros where the original has 7F.
    EXPECT_EQ(config["output_structure"].dump(), R"({"data.dat":""})");
    EXPECT_TRUE(log.warnings.empty());
    const RecordingReporter reporter = apply(path("output"), kPassword);
    ASSERT_EQ(reporter.infos().size(), 1u);
    EXPECT_EQ(read_file(path("output/data.dat")), read_file(modded_dir() / "data.dat"));
}

// One row of the refusal table. The steps are plain function pointers, so the lambdas in the table
// cannot capture anything and get what they need through root and options.
struct RefusalCase {
    const char* label;
    void (*prepare)(const fs::path& root);
    // Runs after prepare, on options that already hold the fixture's defaults, so a row changes
    // only what its case is about.
    void (*adjust)(MakerOptions& options, const fs::path& root);
    const char* password;
    // A fragment, not the whole message; it must be specific enough that a refusal for another
    // reason does not match.
    const char* message_part;
};

// The smallest pair of trees that gives a valid patch, so that a refusal can be put down to what
// the case adds.
void changed_text_file(const fs::path& root) {
    write_file(root / "original/a.txt", "a");
    write_file(root / "modded/a.txt", "b");
}

// Fills the column for cases that need no change, since the test calls adjust without checking for
// null.
void no_adjustment(MakerOptions&, const fs::path&) {}

const RefusalCase kRefusals[] = {
    {"entry added",
     [](const fs::path& root) {
         // The added entry makes the counts 2 and 1, which the message repeats. Changed content is
         // fine in an archive, a changed list of entries is not.
         write_dat(root / "original/data.dat", {{"a", "1"}});
         write_dat(root / "modded/data.dat", {{"a", "1"}, {"b", "2"}});
     },
     no_adjustment, "open-sesame-2024", "has 2 entries, the original 1"},
    {"entries reordered",
     [](const fs::path& root) {
         // Same entries and same contents, but entries are matched by position, so the first pair
         // already disagrees.
         write_dat(root / "original/data.dat", {{"a", "1"}, {"b", "2"}});
         write_dat(root / "modded/data.dat", {{"b", "2"}, {"a", "1"}});
     },
     no_adjustment, "open-sesame-2024", "entry 0 is \"a\" in the original and \"b\""},
    {"changed entry climbs out",
     [](const fs::path& root) {
         // The content must differ too: the case is about the name of an entry that goes into the
         // patch.
         write_dat(root / "original/data.dat", {{"../a", "1"}});
         write_dat(root / "modded/data.dat", {{"../a", "2"}});
     },
     no_adjustment, "open-sesame-2024", "climbs out"},
    {"changed entry with a backslash",
     [](const fs::path& root) {
         write_dat(root / "original/data.dat", {{"a\\b", "1"}});
         write_dat(root / "modded/data.dat", {{"a\\b", "2"}});
     },
     no_adjustment, "open-sesame-2024", "backslash"},
    {"changed entry with a NUL inside its name",
     [](const fs::path& root) {
         // The explicit length keeps the NUL and the b after it; built from the literal alone, the
         // string would end after the a.
         write_dat(root / "original/data.dat", {{std::string("a\0b", 3), "1"}});
         write_dat(root / "modded/data.dat", {{std::string("a\0b", 3), "2"}});
     },
     no_adjustment, "open-sesame-2024", "NUL"},
    {"changed entry with an absolute name",
     [](const fs::path& root) {
         write_dat(root / "original/data.dat", {{"/etc/a", "1"}});
         write_dat(root / "modded/data.dat", {{"/etc/a", "2"}});
     },
     no_adjustment, "open-sesame-2024", "absolute"},
    {"two changed files share a name",
     [](const fs::path& root) {
         // Different folders and different case, yet one name in the patch, where files are stored
         // without their folder and compared without regard to case.
         write_file(root / "modded/one/x.txt", "1");
         write_file(root / "modded/two/X.TXT", "2");
         // Without this folder the run would be refused because the original is missing, and the
         // case would test the wrong thing.
         fs::create_directories(root / "original");
     },
     no_adjustment, "open-sesame-2024", "would both be stored as"},
    {"nothing changed",
     [](const fs::path& root) { write_both(root / "original", root / "modded", "a.txt", "a"); },
     no_adjustment, "open-sesame-2024", "nothing to patch"},
#ifndef _WIN32  // such a file cannot be made there in the first place
    {"name Windows cannot hold",
     [](const fs::path& root) {
         write_file(root / "modded/a:b.txt", "1");
         fs::create_directories(root / "original");
     },
     no_adjustment, "open-sesame-2024", "cannot be used on Windows"},
#endif
    {"distribution folder not empty",
     [](const fs::path& root) {
         changed_text_file(root);
         write_file(root / "dist/mine.txt", "the author's own file");
     },
     no_adjustment, "open-sesame-2024", "not an empty folder"},
    {"distribution folder is a file",
     [](const fs::path& root) {
         changed_text_file(root);
         write_file(root / "dist", "a file");
     },
     no_adjustment, "open-sesame-2024", "not an empty folder"},
    {"distribution folder inside the modded folder", changed_text_file,
     [](MakerOptions& options, const fs::path& root) { options.out_dir = root / "modded/dist"; },
     "open-sesame-2024", "outside the original and the modded folder"},
    {"distribution folder's parent missing", changed_text_file,
     [](MakerOptions& options, const fs::path& root) { options.out_dir = root / "no/dist"; },
     "open-sesame-2024", "does not exist"},
    {"original folder missing",
     [](const fs::path& root) { write_file(root / "modded/a.txt", "b"); }, no_adjustment,
     "open-sesame-2024", "The original folder"},
    {"readme not UTF-8",
     [](const fs::path& root) {
         // C4 opens a two-byte sequence in UTF-8, but E3 is no continuation byte, so the text
         // fails at its first character.
         changed_text_file(root);
         write_file(root / "readme-source.txt", "\xC4\xE3\xBA\xC3");  // GBK
     },
     [](MakerOptions& options, const fs::path& root) {
         options.readme_path = root / "readme-source.txt";
     },
     "open-sesame-2024", "not UTF-8"},
    {"patch name with a folder", changed_text_file,
     [](MakerOptions& options, const fs::path&) { options.patch_filename = "sub/patch.dat"; },
     "open-sesame-2024", "plain file name"},
    {"patch name taken by the configuration", changed_text_file,
     [](MakerOptions& options, const fs::path&) {
         options.patch_filename = "patch_app_config.json";
     },
     "open-sesame-2024", "is taken"},
    {"tool's program missing", changed_text_file,
     [](MakerOptions& options, const fs::path& root) { options.app_file = root / "patch_app.exe"; },
     "open-sesame-2024", "does not exist or is not a file"},
    {"tool's program named like the patch",
     [](const fs::path& root) {
         changed_text_file(root);
         // Differs from patch.dat only in case, which would make them one file on Windows.
         write_file(root / "build/PATCH.DAT", "MZ");
     },
     [](MakerOptions& options, const fs::path& root) {
         options.app_file = root / "build/PATCH.DAT";
     },
     "open-sesame-2024", "has the name of the distribution's patch.dat"},
    {"short password shows through the patch", changed_text_file, no_adjustment, "ab",
     "Choose a longer password"},
    {"password in a file name",
     [](const fs::path& root) {
         // File names stand unencrypted in the configuration, so a password that is part of one
         // could be read there. The message names the file that would give it away.
         write_file(root / "original/secret-word.txt", "a");
         write_file(root / "modded/secret-word.txt", "b");
     },
     no_adjustment, "secret-word", "patch_app_config.json"},
};

// GoogleTest finds this by the type's namespace, so it must stay beside RefusalCase. Otherwise a
// failure would print the struct as raw bytes.
void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.label;
}

class PatchMakerRefusalTest : public MakerTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PatchMakerRefusalTest, RefusesAndWritesNothing) {
    const RefusalCase& refusal = GetParam();
    // Files come first, then the options that point to them, and the run last.
    refusal.prepare(root_);
    MakerOptions options = this->options();
    refusal.adjust(options, root_);
    expect_refusal(options, refusal.password, {refusal.message_part});
}

// Names of test cases may hold only letters, digits and underscores, and must differ from one
// another. The labels contain spaces and apostrophes, so they are converted first.
INSTANTIATE_TEST_SUITE_P(Cases, PatchMakerRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return test_name_of(info.param.label); });

#ifndef _WIN32
// The program itself: exit codes, the password from standard input, messages on standard error.
TEST_F(MakerTest, ProgramExitsWithZeroOnlyOnSuccess) {
    write_file(original_dir() / "a.txt", "a");
    write_file(modded_dir() / "a.txt", "b");
    // Paths are in single quotes so that spaces survive the shell. The redirection empties
    // stderr.txt at the start of a run, so each check below sees the messages of the latest run
    // alone. English is requested because the messages are compared.
    const std::string command =
        std::string("'") + PATCH_MAKER_PROGRAM + "' --original '" + original_dir().string() +
        "' --modded '" + modded_dir().string() + "' --out '" + out_dir().string() +
        "' --password-file - --lang en 2>'" + path("stderr.txt").string() + "'";
    // The doubled backslashes leave the escapes to printf, which sends a CRLF line end. A pipe's
    // status is that of its last command, here the program's own.
    EXPECT_EQ(std::system(("printf 'open-sesame-2024\\r\\n' | " + command).c_str()), 0)
        << read_file(path("stderr.txt"));
    EXPECT_TRUE(fs::exists(out_dir() / "patch.dat"));
    // Opening the patch with the bare password shows that the CR and LF were not taken as part of
    // it.
    EXPECT_EQ(apply(path("output"), kPassword).infos().size(), 1u);
    // the author learns what the password does not protect
    EXPECT_NE(read_file(path("stderr.txt")).find("it keeps nothing secret"), std::string::npos);

    // The same command again: the folder now holds the first distribution, so this run must fail.
    EXPECT_NE(std::system(("printf 'open-sesame-2024\\n' | " + command).c_str()), 0);
    EXPECT_NE(read_file(path("stderr.txt")).find("not an empty folder"), std::string::npos);
    // The output folder is still filled, yet the empty password is what gets reported.
    EXPECT_NE(std::system(("printf '\\n' | " + command).c_str()), 0);
    EXPECT_NE(read_file(path("stderr.txt")).find("password is empty"), std::string::npos);
}
#endif

}  // namespace
}  // namespace patch_app::testing
