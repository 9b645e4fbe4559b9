/*
 * Checks that one patch can serve several editions of a game. The fixture writes two originals,
 * the mod's folder and a hand-made expected result for the second original; make_distribution
 * builds the patch, and the tests read the config it wrote, apply the patch to an edition or give
 * it a source that fits neither. A table of spoiled second editions covers differences that must
 * stop the maker, and the last test runs the maker program itself. Each test calls write_editions
 * first, since EditionsTest fills the folders nowhere else.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/config_json.hpp"
#include "sample_data/pseudo_random.hpp"
#include "tools/distribution_builder.hpp"
#include "tools/maker_test_support.hpp"

namespace patch_app::testing {
namespace {

const std::string kPassword = "open-sesame-2024";

// Two editions of one game and a mod made from the first. The second differs where the mod does
// not reach: an entry it leaves alone, the order of an archive's table, a file it does not touch
// and a file the first lacks; one changed archive is the same in both. What the patch must make of
// the second is written here, apart from patch_maker, as the mod's changes over the second's own
// archives.
class EditionsTest : public MakerTest {
  protected:
    fs::path second_dir() const { return path("second"); }
    // Holds the expected result only. The maker is never given this folder, so a match with it
    // shows that the patch carried the mod over to an edition it was not made from.
    fs::path second_modded_dir() const { return path("second-modded"); }

    void write_editions() {
        // The size and seed fix the bytes. The refusal table below regenerates b.bin with (600, 1)
        // and v1.ogg with (700, 3), so a change here must be made there too, or those rows would
        // spoil more than they mean to.
        const std::string b_old = pseudo_random_bytes(600, 1);
        const std::string b_new = pseudo_random_bytes(1500, 2);
        const std::string v1 = pseudo_random_bytes(700, 3);
        write_dat(
            original_dir() / "data.dat",
            {{"a.txt", "alpha"}, {"b.bin", b_old}, {"sub/c.txt", "gamma"}, {"d.txt", "delta"}});
        write_dat(modded_dir() / "data.dat", {{"a.txt", "alpha"},
                                              {"b.bin", b_new},
                                              {"sub/c.txt", "gamma, translated"},
                                              {"d.txt", "delta"}});
        // Only d.txt differs from the first edition, and the mod leaves that entry alone. The
        // expected result therefore joins the mod's b.bin and sub/c.txt with this edition's own
        // d.txt.
        write_dat(second_dir() / "data.dat", {{"a.txt", "alpha"},
                                              {"b.bin", b_old},
                                              {"sub/c.txt", "gamma"},
                                              {"d.txt", "delta, second edition"}});
        write_dat(second_modded_dir() / "data.dat", {{"a.txt", "alpha"},
                                                     {"b.bin", b_new},
                                                     {"sub/c.txt", "gamma, translated"},
                                                     {"d.txt", "delta, second edition"}});

        write_dat(original_dir() / "voice.pak", {{"v1.ogg", v1}, {"v2.ogg", "v2"}});
        write_dat(modded_dir() / "voice.pak", {{"v1.ogg", v1}, {"v2.ogg", "V2!"}});
        // The table order is reversed: v2.ogg, the entry the mod changes, is entry 1 in the first
        // edition and entry 0 here. A patch that went by position instead of name would overwrite
        // v1.ogg.
        write_dat(second_dir() / "voice.pak", {{"v2.ogg", "v2"}, {"v1.ogg", v1}});
        write_dat(second_modded_dir() / "voice.pak", {{"v2.ogg", "V2!"}, {"v1.ogg", v1}});

        for (const fs::path& edition : {original_dir(), second_dir()}) {
            write_dat(edition / "menu.dat", {{"menu.txt", "Start"}, {"logo.bin", v1}});
            write_file(edition / "readme.txt", "old readme");
        }
        for (const fs::path& modded : {modded_dir(), second_modded_dir()}) {
            write_dat(modded / "menu.dat", {{"menu.txt", "开始"}, {"logo.bin", v1}});
            write_file(modded / "readme.txt", "new readme");
            // Exists in neither original, so the patch has to add it.
            write_file(modded / "movie/new.txt", "新的字幕");
        }
        // config.ini differs between the editions and extra.txt is in the second alone. The mod
        // changes neither, so they must not stop the maker or turn up in the output.
        write_both(original_dir(), modded_dir(), "config.ini", "first edition's settings");
        write_file(second_dir() / "config.ini", "second edition's settings");
        write_file(second_dir() / "extra.txt", "only in the second edition");
    }

    MakerOptions edition_options() const {
        // The local variable hides the member function of the same name, so the call needs this->.
        MakerOptions options = this->options();
        options.edition_name = "first";
        options.other_editions = {{second_dir(), "second"}};
        return options;
    }

    // The files a patch must produce: three archives, a replaced readme and an added file. The
    // first test uses the list for the output digests and again for the files written, so a file
    // added to the mod above belongs here as well.
    const std::vector<std::string> planned_ = {"data.dat", "menu.dat", "movie/new.txt",
                                               "readme.txt", "voice.pak"};
};

TEST_F(EditionsTest, OnePatchServesEachEditionWithItsOwnModdedResult) {
    write_editions();
    RecordingLog log;
    make_distribution(edition_options(), kPassword, log);

    const ConfigJson config = ConfigJson::parse(read_file(out_dir() / kConfigFileName));
    EXPECT_EQ(config["editions"], ConfigJson::parse(R"(["first", "second"])"));
    // Each archive has one source digest per edition, in the order of the editions list: first,
    // then second. Menu.dat is identical in both and still gets two entries.
    for (const char* name : {"data.dat", "menu.dat", "voice.pak"}) {
        EXPECT_EQ(config["checksums"][name], ConfigJson({md5_hex(read_file(original_dir() / name)),
                                                         md5_hex(read_file(second_dir() / name))}))
            << name;
    }
    for (const std::string& name : planned_) {
        EXPECT_EQ(config["output_checksums"][name],
                  ConfigJson({md5_hex(read_file(modded_dir() / path_from_utf8(name))),
                              md5_hex(read_file(second_modded_dir() / path_from_utf8(name)))}))
            << name;
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list. The error check further down relies on the same rule.
    EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
    // The maker tries its own patch on the second edition before it finishes, and this step is the
    // visible sign of it.
    EXPECT_NE(std::find(log.steps.begin(), log.steps.end(),
                        "Checking the patch: applying it to edition 'second' as a user would"),
              log.steps.end());

    const struct {
        const char* name;
        fs::path source;
        fs::path modded;
    } editions[] = {{"first", original_dir(), modded_dir()},
                    {"second", second_dir(), second_modded_dir()}};
    for (const auto& edition : editions) {
        SCOPED_TRACE(edition.name);
        // A folder for each edition keeps the second run's listing free of files left by the
        // first.
        const fs::path output = path(std::string("output-") + edition.name);
        const RecordingReporter reporter = apply(output, kPassword, edition.source);
        ASSERT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
        EXPECT_EQ(reporter.infos(),
                  (std::vector<std::pair<std::string, std::string>>{{"成功", "补丁应用成功！"}}));
        // the edition is named once every source is verified, before the patch is decoded
        const std::vector<std::string> statuses = reporter.statuses();
        const auto named = std::find(statuses.begin(), statuses.end(),
                                     std::string("源文件校验通过，版本: ") + edition.name);
        // Has to stop the test when the status is missing, because the lines below dereference its
        // neighbours.
        ASSERT_NE(named, statuses.end());
        EXPECT_EQ(*std::prev(named), "正在校验: voice.pak");
        EXPECT_EQ(*std::next(named), "正在解密补丁文件...");
        // The list is exact, so an unplanned file such as extra.txt copied from the source would
        // fail here.
        EXPECT_EQ(list_tree(output),
                  (std::vector<std::string>{"data.dat", "menu.dat", "movie/", "movie/new.txt",
                                            "readme.txt", "voice.pak"}));
        for (const std::string& name : planned_) {
            EXPECT_EQ(read_file(output / path_from_utf8(name)),
                      read_file(edition.modded / path_from_utf8(name)))
                << name;
        }
    }
}

// One original with a name: the digests stay texts, and the name is kept.
TEST_F(EditionsTest, OneNamedEditionKeepsSingleDigests) {
    // Writes the second edition too, but the options below do not mention it, so the patch is made
    // from a single original.
    write_editions();
    MakerOptions options = this->options();
    options.edition_name = "Steam";
    RecordingLog log;
    make_distribution(options, kPassword, log);
    const ConfigJson config = ConfigJson::parse(read_file(out_dir() / kConfigFileName));
    EXPECT_EQ(config["editions"], ConfigJson::parse(R"(["Steam"])"));
    EXPECT_EQ(config["checksums"]["data.dat"], md5_hex(read_file(original_dir() / "data.dat")));
    EXPECT_EQ(config["output_checksums"]["readme.txt"], md5_hex("new readme"));
}

// A source of neither edition keeps the message with the first edition's digest; below it, the
// editions the patch serves, and the listed file it is a copy of where it is one.
TEST_F(EditionsTest, AMismatchNamesTheEditionsAndTheFileItMatchesUnderAnotherName) {
    write_editions();
    RecordingLog log;
    make_distribution(edition_options(), kPassword, log);
    const PatchConfig config = load_config(out_dir() / kConfigFileName);
    // The message can show one expected digest only, and it is the first edition's, even though
    // the source folder below is a copy of the second.
    const std::string first_data_md5 = md5_hex(read_file(original_dir() / "data.dat"));
    const std::string editions_line =
        "\n此补丁支持 2 个版本（first、second），这个文件不是其中任何一个版本的 data.dat。";

    // The first case matches no listed file, so the advice ends with the editions line. The second
    // puts one listed archive in another's place; the two editions order voice.pak differently, so
    // its digest points to the second edition alone.
    const struct {
        const char* label;
        std::string data;  // what the source folder's data.dat holds
        std::string advice_end;
    } cases[] = {
        {"a third version", "PS_FS_V1 of a third version", editions_line},
        {"the second edition's voice.pak in its place", read_file(second_dir() / "voice.pak"),
         editions_line + "\n它与补丁所列的 voice.pak（second）相同，可能放错了位置或改过文件名："
                         "请检查源数据目录中的文件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path source = path(std::string("source-") + test_name_of(c.label));
        // Starting from a complete second edition leaves data.dat as the only file that can fail
        // the check.
        fs::copy(second_dir(), source, fs::copy_options::recursive);
        write_file(source / "data.dat", c.data);
        NotesReporter reporter;
        apply_patch_process({path_to_utf8(out_dir() / "patch.dat"), path_to_utf8(source),
                             path_to_utf8(path("output")), kPassword},
                            config, reporter);

        ASSERT_EQ(reporter.errors().size(), 1u);
        EXPECT_EQ(reporter.errors()[0],
                  std::make_pair(std::string("校验失败"),
                                 "源文件 data.dat MD5校验不匹配！\n期望: " + first_data_md5 +
                                     "\n实际: " + md5_hex(c.data)));
        ASSERT_EQ(reporter.shown_notes.size(), 1u);
        const std::string& advice = reporter.shown_notes[0].advice;
        EXPECT_TRUE(advice.starts_with("这个文件不是补丁所对应的版本")) << advice;
        // Checking the very end also proves that nothing follows: in the first case, a hint about
        // a misplaced file would make this fail.
        EXPECT_TRUE(advice.ends_with(c.advice_end)) << advice;
        EXPECT_NE(reporter.shown_notes[0].details.find("\n支持的版本: 2 个：first、second"),
                  std::string::npos)
            << reporter.shown_notes[0].details;
        // A failed source check must come before anything is written, down to the output folder
        // itself.
        EXPECT_FALSE(fs::exists(path("output")));
    }
}

struct EditionRefusal {
    const char* label;
    // Receives the second edition's folder after write_editions has filled it, and alters it in
    // place.
    void (*spoil)(const fs::path& second);
    std::vector<std::string> message_parts;
};

// Each row breaks one thing the mod depends on: an entry it changes, an archive it rebuilds, a
// file it replaces, or the absence of a file it adds. A missing readme.txt is reported with the
// same wording as a changed one.
const EditionRefusal kEditionRefusals[] = {
    {"entry the mod changes differs",
     [](const fs::path& second) {
         write_dat(second / "data.dat", {{"a.txt", "alpha"},
                                         {"b.bin", pseudo_random_bytes(600, 1)},
                                         {"sub/c.txt", "gamma, second edition"},
                                         {"d.txt", "delta"}});
     },
     {"edition 'second'", "entry 2 \"sub/c.txt\" of 'data.dat' differs",
      "Make a patch of its own"}},
    {"entry the mod changes is missing",
     [](const fs::path& second) {
         // Dropping sub/c.txt moves d.txt up to index 2 here. The message still says entry 2 for
         // sub/c.txt, which is its place in the first edition's table.
         write_dat(
             second / "data.dat",
             {{"a.txt", "alpha"}, {"b.bin", pseudo_random_bytes(600, 1)}, {"d.txt", "delta"}});
     },
     {"Edition 'second'", "'data.dat' has no entry 2 \"sub/c.txt\""}},
    {"entry found only where letter case is ignored",
     [](const fs::path& second) {
         // V2.OGG holds the same bytes as v2.ogg, so its name alone causes the refusal. The index
         // counts in this table: v1.ogg is 0, v2.ogg 1 and V2.OGG 2.
         write_dat(second / "voice.pak",
                   {{"v1.ogg", pseudo_random_bytes(700, 3)}, {"v2.ogg", "v2"}, {"V2.OGG", "v2"}});
     },
     {"edition 'second'", "entry 2 \"V2.OGG\" of 'voice.pak' differs"}},
    {"rebuilt archive missing",
     [](const fs::path& second) { fs::remove(second / "voice.pak"); },
     {"Edition 'second' has no 'voice.pak'"}},
    {"rebuilt archive unreadable",
     [](const fs::path& second) { write_file(second / "data.dat", "PS_FS_V1 and nothing more"); },
     {"'data.dat' in edition 'second' cannot be read"}},
    {"copied file differs",
     [](const fs::path& second) { write_file(second / "readme.txt", "another readme"); },
     {"In edition 'second', 'readme.txt' differs"}},
    {"copied file missing",
     [](const fs::path& second) { fs::remove(second / "readme.txt"); },
     {"In edition 'second', 'readme.txt' differs"}},
    {"added file already there",
     [](const fs::path& second) { write_file(second / "movie/new.txt", "its own"); },
     {"In edition 'second', 'movie/new.txt' differs"}},
};

void PrintTo(const EditionRefusal& refusal, std::ostream* out) {
    *out << refusal.label;
}

class EditionRefusalTest : public EditionsTest,
                           public ::testing::WithParamInterface<EditionRefusal> {};

TEST_P(EditionRefusalTest, RefusesNamingTheEditionAndWritesNothing) {
    write_editions();
    // Must follow write_editions, which would otherwise write the spoiled files afresh.
    GetParam().spoil(second_dir());
    expect_refusal(edition_options(), kPassword, GetParam().message_parts);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditionRefusalTest, ::testing::ValuesIn(kEditionRefusals),
                         [](const auto& info) { return test_name_of(info.param.label); });

#ifndef _WIN32
// The readme is the author's own: the closing message names the editions for it.
TEST_F(EditionsTest, ProgramNamesTheEditionsItServes) {
    write_editions();
    write_file(path("password.txt"), kPassword + "\n");
    // Each --edition follows the --original it names, and the closing message lists them in that
    // order. The single quotes are for a POSIX shell and keep the space in the first name, while
    // stderr goes to a file so that the message can be searched.
    const std::string command =
        std::string("'") + PATCH_MAKER_PROGRAM + "' --lang en --no-app --original '" +
        original_dir().string() + "' --edition 'Steam 1.2' --modded '" + modded_dir().string() +
        "' --original '" + second_dir().string() + "' --edition 光盘版 --out '" +
        out_dir().string() + "' --password-file '" + path("password.txt").string() + "' 2>'" +
        path("stderr.txt").string() + "'";
    // A status of 0 means that the shell ran and the program succeeded; otherwise its captured
    // stderr becomes the failure text.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(path("stderr.txt"));
    EXPECT_NE(
        read_file(path("stderr.txt")).find("The patch serves these editions: Steam 1.2, 光盘版\n"),
        std::string::npos)
        << read_file(path("stderr.txt"));
}
#endif

}  // namespace
}  // namespace patch_app::testing
