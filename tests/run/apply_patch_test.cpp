/*
 * Runs apply_patch_process end to end on small distributions built in a temporary folder, and
 * compares the recorded reporter calls, the returned outcome and the files on disk with exact
 * expectations. Tests arrange sources and an encoded patch through Distribution, then mostly go
 * through ApplyPatchTest::run, which keeps the result in outcome_ and adds the checks that a
 * normal ending shares. Tests that must act in the middle of a run give the process a reporter
 * that changes files or requests a stop from inside a call, so they call it directly. Tables of
 * failures, refused plans, stops and output checks drive the parameterized suites. Expected
 * progress follows fixed bands: verification fills 0 to 0.2, decoding 0.2 to 0.5, and the outputs
 * share the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config_json.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/messages/run_messages.hpp"
#include "run/messages/size_text.hpp"
#include "run/messages/system_reason.hpp"
#include "run/output/free_space.hpp"
#include "run/output/space_needs.hpp"
#include "run/patch/member_path.hpp"
#include "run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;
using Kind = ReporterCall::Kind;

// Chinese letters, a space and ASCII together, so the encoding of the patch and the run's decoding
// must agree on the same bytes of a password that is not plain ASCII.
constexpr const char* kPassword = "密码 key";
// One text for two causes: a wrong password and a damaged archive both end in an archive that
// cannot be read, so the rows for a wrong password, a password of spaces and a bad checksum all
// expect this same box.
constexpr const char* kDecodeFailedMessage =
    "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。";
// The first line of the catch-all box. The failure test puts a row's own message behind it and
// compares the two as a prefix, because the system's reason follows and differs between systems.
constexpr const char* kUnexpectedPrefix = "应用补丁时发生错误:\n";

// The folders and files of one distribution: source data, output folder and the patch.
struct Distribution {
    // Sources, output folder, patch and also the temporary location lie below this folder, so a
    // listing of root shows a stray file wherever in the distribution a run might have dropped it.
    fs::path root;

    fs::path source() const { return root / "sour"; }
    fs::path target() const { return root / "chinese"; }
    fs::path patch() const { return root / "patch.dat"; }

    // The paths go in as UTF-8 text, as the user's fields would hold them. Tests that need an
    // unusual path take this value and overwrite one field before they run.
    RunInputs inputs() const {
        return {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(target()), kPassword};
    }
    // Writes a plain ZIP, encodes it to patch.dat and removes the plain one, so that listings of
    // root show the patch alone. A second call replaces the earlier patch, which the looping tests
    // and several arrange functions rely on.
    void make_patch(const std::vector<ZipMember>& members) const {
        write_zip(root / "plain.zip", members);
        encode_patch(root / "plain.zip", patch(), kPassword);
        fs::remove(root / "plain.zip");
    }
    // Encodes a prepared archive just as it is, so the patch carries that archive's own
    // peculiarities, such as a bad checksum or names that climb out of a folder. The plain archive
    // stays in the fixture folder.
    void make_patch_from_fixture(const std::string& name) const {
        encode_patch(fixture_path(name), patch(), kPassword);
    }
    // Digests the file as it stands at the time of the call. For a configuration, call it after
    // the source is written; to prove that a run left a source alone, call it before and after.
    std::string source_md5(const std::string& name) const {
        return md5_hex(read_file(source() / name));
    }
};

class ApplyPatchTest : public RunFolderTest {
  protected:
    // The base goes first because root_ is read right after it. The source folder is made here but
    // the output folder is not: many tests take its absence after a refusal as proof that the run
    // wrote nothing.
    void SetUp() override {
        RunFolderTest::SetUp();
        dist_.root = root_;
        fs::create_directories(dist_.source());
    }

    RecordingReporter run(const ConfigJson& config) { return run(config, dist_.inputs()); }

    // Turns the JSON into the typed configuration that the process takes. Tests for a missing or
    // unreadable configuration file use the overload below instead, since those states are fields
    // of PatchConfig that they set or load themselves.
    RecordingReporter run(const ConfigJson& config, const RunInputs& inputs) {
        return run(typed_config(config), inputs);
    }

    // The overload that the other two end in. It returns the recorded calls by value and leaves
    // the outcome in outcome_, which the next run overwrites, so a test that loops has to look at
    // outcome_ before its next turn.
    RecordingReporter run(const PatchConfig& config, const RunInputs& inputs) {
        RecordingReporter reporter;
        outcome_ = apply_patch_process(inputs, config, reporter);
        expect_clean_ending(reporter);
        // Ties the outcome to what the user saw: success means exactly one info box, failure
        // exactly one error box, and the failure details are there exactly when the run failed. A
        // run with two error boxes, or one that fails silently, breaks one of these three lines.
        EXPECT_EQ(outcome_.succeeded(), reporter.infos().size() == 1);
        EXPECT_EQ(outcome_.failed(), reporter.errors().size() == 1);
        EXPECT_EQ(outcome_.failure.has_value(), outcome_.failed());
        return reporter;
    }

    // What every ending shares: one finish, last; no workspace left; the bar never goes back.
    void expect_clean_ending(const RecordingReporter& reporter) const {
        // A second finish call, or any call after it, would reach a window that believes the run
        // is over. The ASSERT that follows guards calls.back() against an empty list; as it stands
        // in a helper, it ends this function and not the calling test.
        EXPECT_EQ(reporter.finish_count(), 1);
        ASSERT_FALSE(reporter.calls.empty());
        EXPECT_EQ(reporter.calls.back().kind, Kind::finish);
        EXPECT_EQ(list_tree(temp_location()), Names{}) << "workspace left behind";
        const auto progress = reporter.progress();
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_GE(progress[i], 0.0);
            EXPECT_LE(progress[i], 1.0);
            if (i > 0) {
                // Equal neighbours are allowed, since the last output can already bring the bar to
                // 1.0 before the ending sets it to 1.0 again, as in 0.5, 0.75, 1.0, 1.0. A smaller
                // value than the one before is not.
                EXPECT_GE(progress[i], progress[i - 1]) << "progress went back at " << i;
            }
        }
    }

    Distribution dist_;
    RunOutcome outcome_;
};

// Compares the whole sequence, so a missing or extra call fails as well as a wrong value. The
// sizes must match before the loop indexes both vectors. The comparison tolerates a few units in
// the last place, because the run may round its fractions in another order than the formulas in
// the tests.
void expect_progress(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_DOUBLE_EQ(actual[i], expected[i]) << "progress call " << i;
    }
}

// Four entries, so a rebuild of this archive moves the bar in quarters. The test that writes to a
// source during a run has a second list with the same names and the same lengths of 4, 700, 3 and
// 2 bytes, so that both archives have one size. Change a length here and that list must follow.
const std::vector<DatEntry> kDataEntries = {
    {"a.txt", "AAAA"}, {"b.txt", std::string(700, 'B')}, {"c.txt", "CCC"}, {"d.txt", "dd"}};

// Seven plan entries take different ways. data.dat has a folder in the patch and is rebuilt;
// other.dat has none and is copied from the source; extra.dat is itself a member and is copied
// despite its ending. missing.txt is in neither place and odd.bin has an unknown type, and both
// leave just an empty folder. Plain text and objects with a dir are mixed on purpose.
TEST_F(ApplyPatchTest, WholeRunWithCopiesRebuildsAndBothEntryForms) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    write_dat(dist_.source() / "other.dat", {{"x", "xx"}});
    // whole seconds: Windows' C library sets file times to the second
    const auto old_time = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    // A time 400 days back and a mode without write permission are values that a freshly created
    // file would not have by chance, so the checks at the end show that the copy took both over
    // from the source.
    fs::last_write_time(dist_.source() / "other.dat", old_time);
    fs::permissions(dist_.source() / "other.dat", fs::perms::owner_read | fs::perms::group_read);
    const std::string data_md5 = dist_.source_md5("data.dat");
    const std::string other_md5 = dist_.source_md5("other.dat");

    // The explicit folder member data/ must do no harm beside its files. The replacements hit the
    // second and the last of four entries, so the rebuild has to alternate between kept and
    // replaced entries and keep their order.
    dist_.make_patch({{"readme_mod.txt", "mod readme"},
                      {"notes.txt", "notes"},
                      {"data/", "", ZipMember::Kind::folder},
                      {"data/b.txt", "new B"},
                      {"data/d.txt", "new D"},
                      {"extra.dat", "a dat file copied as it is"}});
    const ConfigJson config = ConfigJson::parse(R"({
        "checksums": {"data.dat": ")" + data_md5 +
                                                R"(", "other.dat": ")" + other_md5 + R"("},
        "output_structure": {
            "readme_mod.txt": "",
            "notes.txt": "docs",
            "data.dat": "",
            "extra.dat": {"dir": "pak"},
            "other.dat": {"dir": "pak", "type": "rebuild"},
            "missing.txt": "gone",
            "odd.bin": {"type": "move", "dir": "unknown"}
        }})");

    const RecordingReporter reporter = run(config);

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.statuses(),
              (Names{"正在校验源文件...", "正在校验: data.dat", "正在校验: other.dat",
                     "正在解密补丁文件...", "正在提取补丁文件...", "正在处理: readme_mod.txt",
                     "正在处理: notes.txt", "正在处理: data.dat", "正在处理: extra.dat",
                     "正在处理: other.dat", "正在处理: missing.txt", "正在处理: odd.bin", "就绪"}));
    const double total = 7.0;
    // Two of seven outputs are done when the rebuild begins: 0.5 + 2/7 * 0.5 is about 0.643. Its
    // four entries each add a quarter of 1/7 * 0.5, so the fourth ends at about 0.714, which is
    // the place of three finished outputs, and no separate step for data.dat follows. The list
    // ends in a single 1.0, the ending's full bar, so the entry of unknown type adds no step.
    const double rebuild_start = 0.5 + 2.0 / total * 0.5;
    expect_progress(
        reporter.progress(),
        {1.0 / 2.0 * 0.2, 2.0 / 2.0 * 0.2, 0.2 + 0.3 * 1.0, 0.5 + 1.0 / total * 0.5,
         0.5 + 2.0 / total * 0.5, rebuild_start + (1.0 / total) * 0.5 * 0.25,
         rebuild_start + (1.0 / total) * 0.5 * 0.5, rebuild_start + (1.0 / total) * 0.5 * 0.75,
         rebuild_start + (1.0 / total) * 0.5 * 1.0, 0.5 + 4.0 / total * 0.5,
         0.5 + 5.0 / total * 0.5, 0.5 + 6.0 / total * 0.5, 1.0});
    // The ending, in order: full bar, success box, ready status, finish.
    const auto& calls = reporter.calls;
    // The four last calls are read by their distance from the end, so there must be at least four
    // before anything is indexed. The last of them, finish, is checked for every run by
    // expect_clean_ending.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[calls.size() - 4].kind, Kind::progress);
    EXPECT_EQ(calls[calls.size() - 3].kind, Kind::info);
    EXPECT_EQ(calls[calls.size() - 3].title_or_text, "成功");
    EXPECT_EQ(calls[calls.size() - 3].message, "补丁应用成功！");
    EXPECT_EQ(calls[calls.size() - 2].title_or_text, "就绪");

    // gone/ and unknown/ are expected although nothing was written into them: the folder of a plan
    // entry is created before it turns out that the entry yields no file.
    EXPECT_EQ(list_tree(dist_.target()),
              (Names{"data.dat", "docs/", "docs/notes.txt", "gone/", "pak/", "pak/extra.dat",
                     "pak/other.dat", "readme_mod.txt", "unknown/"}));
    EXPECT_EQ(read_file(dist_.target() / "readme_mod.txt"), "mod readme");
    EXPECT_EQ(read_file(dist_.target() / "docs/notes.txt"), "notes");
    EXPECT_EQ(read_file(dist_.target() / "pak/extra.dat"), "a dat file copied as it is");
    EXPECT_EQ(read_dat(dist_.target() / "data.dat"),
              (std::vector<DatEntry>{
                  {"a.txt", "AAAA"}, {"b.txt", "new B"}, {"c.txt", "CCC"}, {"d.txt", "new D"}}));
    // A rebuild without a patch folder copies the source with its time and permission bits.
    EXPECT_EQ(read_file(dist_.target() / "pak/other.dat"), read_file(dist_.source() / "other.dat"));
    EXPECT_EQ(fs::last_write_time(dist_.target() / "pak/other.dat"), old_time);
#ifdef _WIN32
    // a read-only attribute is all Windows keeps of them
    EXPECT_EQ(fs::status(dist_.target() / "pak/other.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#else
    EXPECT_EQ(fs::status(dist_.target() / "pak/other.dat").permissions(),
              fs::perms::owner_read | fs::perms::group_read);
#endif
    // The source folder is only read.
    EXPECT_EQ(list_tree(dist_.source()), (Names{"data.dat", "other.dat"}));
    EXPECT_EQ(dist_.source_md5("data.dat"), data_md5);
    EXPECT_EQ(dist_.source_md5("other.dat"), other_md5);
}

// Without checksums the verification band passes unreported and the first value is the end of
// decoding, 0.5. Two outputs share the other half: 0.5 + 1/2 * 0.5 = 0.75, then 1.0 for the second
// and 1.0 again from the ending.
TEST_F(ApplyPatchTest, TwoCopiesFillTheSecondHalfInEqualSteps) {
    dist_.make_patch({{"one.txt", "1"}, {"two.txt", "2"}});
    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"one.txt": "", "two.txt": ""}})"));
    expect_progress(reporter.progress(), {0.5, 0.75, 1.0, 1.0});
    EXPECT_EQ(reporter.infos().size(), 1u);
}

// An empty checksums object behaves as if it were absent. The opening status still appears, but no
// file is named and no value of 0.2 is reported. The patch is smaller than one mebibyte, so
// decoding reports just its end at 0.5.
TEST_F(ApplyPatchTest, EmptyChecksumsGoStraightOnToDecoding) {
    dist_.make_patch({{"notes.txt", "x"}});
    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"checksums": {}, "output_structure": {"notes.txt": ""}})"));
    EXPECT_EQ(reporter.statuses(), (Names{"正在校验源文件...", "正在解密补丁文件...",
                                          "正在提取补丁文件...", "正在处理: notes.txt", "就绪"}));
    expect_progress(reporter.progress(), {0.5, 1.0, 1.0});
    EXPECT_TRUE(outcome_.succeeded());
}

// A plan that writes nothing would end in the success message with no MOD made: the run is
// refused once the sources are verified, before the patch is decoded.
TEST_F(ApplyPatchTest, APlanThatWritesNothingIsRefusedBeforeDecoding) {
    write_file(dist_.source() / "data.dat", "data");
    dist_.make_patch({{"unused.txt", "x"}});
    // Three ways to plan nothing: no output_structure, an empty one, and one whose single entry
    // has a type that writes no file. The whole-run test tolerates such an entry because others
    // beside it write something; here nothing is left.
    for (const char* plan : {R"({})", R"({"output_structure": {}})",
                             R"({"output_structure": {"x.txt": {"type": "delete"}}})"}) {
        SCOPED_TRACE(plan);
        ConfigJson config = ConfigJson::parse(plan);
        // The digest is right and listed, so the status for data.dat in the expectation shows that
        // verification ran to its end before the plan was refused.
        config["checksums"] = {{"data.dat", dist_.source_md5("data.dat")}};
        const RecordingReporter reporter = run(config);
        EXPECT_EQ(
            reporter.errors(),
            (std::vector<std::pair<std::string, std::string>>{
                {"错误",
                 "补丁配置中没有要生成的文件，无法生成 MOD。\n请向补丁作者索取完整的补丁。"}}));
        EXPECT_EQ(reporter.statuses(),
                  (Names{"正在校验源文件...", "正在校验: data.dat", "发生错误"}));
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::nothing_planned);
        EXPECT_FALSE(fs::exists(dist_.target()));
    }
}

// Without any configuration file the plan is empty for want of one, not by the patch author's
// mistake: the refusal says which file is missing and where it belongs.
TEST_F(ApplyPatchTest, NoConfigurationAtAllIsRefusedAsMissing) {
    dist_.make_patch({{"notes.txt", "x"}});
    PatchConfig config = load_config(dist_.root / "no" / "patch_app_config.json");
    // A path that does not exist must come back as not found. If it came back as found, the run
    // below would be refused for an empty plan, a different kind with a different message.
    ASSERT_FALSE(config.found);

    const RecordingReporter reporter = run(config, dist_.inputs());

    EXPECT_EQ(
        reporter.errors(),
        (std::vector<std::pair<std::string, std::string>>{
            {"错误",
             "找不到补丁配置文件 patch_app_config.json，无法生成 MOD。\n"
             "请把本程序放回补丁所在的文件夹（和 patch_app_config.json 在一起）后再打开。"}}));
    EXPECT_EQ(reporter.last_status(), "发生错误");
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::config_missing);
    EXPECT_FALSE(fs::exists(dist_.target()));
}

// A configuration that exists but cannot be read leaves every default, which would verify
// nothing and write nothing: the run is refused with the reason instead.
TEST_F(ApplyPatchTest, AConfigurationThatCouldNotBeReadRefusesTheRun) {
    dist_.make_patch({{"notes.txt", "x"}});
    PatchConfig config;
    // Set by hand, so the test does not depend on how the JSON library words its errors. The
    // parser's text stays out of the box, which tells the user in Chinese what to do, and the
    // single status shows that the refusal comes before verification begins.
    config.load_error = "'patch_app_config.json': parse error at line 1";
    const RecordingReporter reporter = run(config, dist_.inputs());
    EXPECT_EQ(reporter.errors(), (std::vector<std::pair<std::string, std::string>>{
                                     {"错误",
                                      "补丁配置文件 patch_app_config.json 已损坏，无法读取。"
                                      "请重新下载补丁，或向补丁作者索取完整的补丁。"}}));
    EXPECT_EQ(reporter.statuses(), Names{"发生错误"});
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::config_unreadable);
    EXPECT_EQ(outcome_.failure->file, "patch_app_config.json");
}

TEST_F(ApplyPatchTest, DecodingReportsEachMebibyteInItsBand) {
    const std::string big = pseudo_random_bytes(2621440, 2);
    // The 2.5 MiB of pseudo-random bytes are stored and not compressed, so the encoded patch is a
    // little larger than 2.5 MiB and decoding crosses the marks at one and at two mebibytes.
    write_zip(dist_.root / "plain.zip", {{"big.bin", big}}, ZipCompression::store);
    encode_patch(dist_.root / "plain.zip", dist_.patch(), kPassword);
    const double size = static_cast<double>(fs::file_size(dist_.patch()));

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"big.bin": ""}})"));
    std::vector<double> expected;
    // One value for each full mebibyte before the end, then one for the end itself: with a size
    // near 2.5 MiB about 0.32, 0.44 and exactly 0.5. The comparison is strict, so a patch whose
    // size were an exact multiple would not have its end counted twice. The two values of 1.0 are
    // the one output and the ending.
    for (double done = 1048576.0; done < size; done += 1048576.0) {
        expected.push_back(0.2 + 0.3 * (done / size));
    }
    expected.push_back(0.2 + 0.3 * 1.0);
    expected.push_back(1.0);
    expected.push_back(1.0);
    expect_progress(reporter.progress(), expected);
    EXPECT_EQ(read_file(dist_.target() / "big.bin"), big);
}

TEST_F(ApplyPatchTest, HostilePatchWritesNothingOutsideItsWorkspace) {
    dist_.make_patch_from_fixture("hostile.zip");
    const RecordingReporter reporter = run(
        ConfigJson::parse(R"({"output_structure": {"safe.txt": "", "escaped_parent.txt": ""}})"));
    EXPECT_EQ(reporter.errors().size(), 0u);
    EXPECT_EQ(reporter.infos().size(), 1u);
    EXPECT_EQ(list_tree(dist_.root), (Names{"chinese/", "chinese/escaped_parent.txt",
                                            "chinese/safe.txt", "patch.dat", "sour/", "tmp/"}));
    EXPECT_EQ(read_file(dist_.target() / "escaped_parent.txt"), "parent\n");
}

// The source folder is only read: an output folder that is the source folder, or holds it, or
// reaches it by another name, is refused before anything is written.
TEST_F(ApplyPatchTest, AnOutputFolderThatIsOrHoldsTheSourceFolderIsRefused) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"data/c.txt", std::string(5000, 'c')}});
    const std::string source_digest = dist_.source_md5("data.dat");
    // Taken before the symbolic link is made, so the link has to be removed again before the
    // comparison after the loop. The same listing serves the second loop.
    const Names before = list_tree(dist_.root);
    // The source folder itself, the same folder spelled with a step down and up again, and the
    // folder that holds it. A comparison of path texts would catch the first at most; the link
    // added below can be told from its target by resolving it on disk alone.
    std::vector<std::string> targets = {path_to_utf8(dist_.source()),
                                        path_to_utf8(dist_.root / "sour" / ".." / "sour" / "."),
                                        path_to_utf8(dist_.root)};
#ifndef _WIN32
    fs::create_directory_symlink(dist_.source(), dist_.root / "link");
    targets.push_back(path_to_utf8(dist_.root / "link"));
#endif
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        RunInputs inputs = dist_.inputs();
        inputs.target_dir = target;
        const RecordingReporter reporter =
            run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"), inputs);
        // The box repeats the folder just as the user typed it, dots and link name included, and
        // not the resolved path, so that it can be recognised in the input field. No verification
        // status appears: the check comes first.
        EXPECT_EQ(reporter.errors(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"错误", "输出目录不能是源数据目录，也不能包含源数据目录。\n输出目录: " +
                                   target + "\n源数据目录只会被读取。请选择另一个输出目录。"}}));
        EXPECT_EQ(reporter.statuses(), Names{"发生错误"});
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::output_is_source);
        EXPECT_EQ(dist_.source_md5("data.dat"), source_digest);
    }
#ifndef _WIN32
    fs::remove(dist_.root / "link");
#endif
    EXPECT_EQ(list_tree(dist_.root), before);

    // inside the source folder, a new folder would change it; as the configuration's defaults
    // "../../sour" and "../../sour/sub" would have it
    for (const fs::path& inside : {dist_.source() / "chinese", dist_.source() / "a" / ".." / "b"}) {
        // Neither folder exists yet, so the check has to work on paths that cannot be fully
        // resolved on disk. The second one passes through a, which would have to be created for a
        // plain walk to reach b.
        SCOPED_TRACE(path_to_utf8(inside));
        RunInputs inputs = dist_.inputs();
        inputs.target_dir = path_to_utf8(inside);
        const RecordingReporter reporter =
            run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"), inputs);
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::output_inside_source);
        EXPECT_EQ(reporter.errors().front().first, "错误");
        // The listing must be unchanged, so not even an empty folder named chinese, a or b may
        // have been created before the refusal.
        EXPECT_EQ(list_tree(dist_.root), before);
        EXPECT_EQ(dist_.source_md5("data.dat"), source_digest);
    }
}

#ifndef _WIN32
// A link in the output folder, put there by the user or by another program, must not carry the
// outputs out of it: into the source folder least of all.
// The game's folder's parent chosen as the source, with the output beside the game: the folder
// below that holds every listed file is the one meant, and the refusal names it.
TEST_F(ApplyPatchTest, ASourceFolderOneLevelTooHighNamesTheFolderThatHoldsTheFiles) {
    fs::create_directories(dist_.root / "games" / "data");
    fs::create_directories(dist_.root / "games" / "saves");
    // The digest 0123 in the configuration fits no file, so the folder is recognised by the listed
    // name alone: data/ holds a data.dat, saves/ does not. No patch is made either, since the
    // refusal comes before the patch is needed.
    write_file(dist_.root / "games" / "data" / "data.dat", "x");
    RunInputs inputs = dist_.inputs();
    inputs.source_dir = path_to_utf8(dist_.root / "games");
    inputs.target_dir = path_to_utf8(dist_.root / "games" / "chinese");
    run(ConfigJson::parse(R"({"checksums": {"data.dat": "0123"},
                              "output_structure": {"copy.txt": ""}})"),
        inputs);
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::output_inside_source);
    EXPECT_EQ(outcome_.failure->folder, path_to_utf8(dist_.root / "games" / "data"));
}

TEST_F(ApplyPatchTest, ALinkInTheOutputFolderIsNotFollowedOutOfIt) {
    write_file(dist_.source() / "credits.txt", "the user's own");
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"credits.txt", "patched credits"},
                      {"subtitles_zh.txt", "subtitles"},
                      {"data/c.txt", "new C"},
                      {"inside.txt", "inside"}});
    fs::create_directories(dist_.target() / "real");
    fs::create_directories(dist_.root / "elsewhere");
    struct Case {
        const char* label;
        std::string link;  // below the output folder
        fs::path points_to;
        const char* plan;
        bool refused;
    };
    // Each row puts one link below the output folder and a plan that has to pass through it. Where
    // the plan goes deeper, as in movie/sub/x, the failure still names movie, the link itself. The
    // link that leads nowhere must not have its target created for it.
    const std::vector<Case> cases = {
        {"to the source folder", "movie", dist_.source(),
         R"({"credits.txt": "movie", "subtitles_zh.txt": "movie"})", true},
        {"deeper on the way", "movie", dist_.source(), R"({"subtitles_zh.txt": "movie/sub/x"})",
         true},
        {"a rebuilt archive", "movie", dist_.root / "elsewhere", R"({"data.dat": "movie"})", true},
        {"out of the output folder", "real/up", dist_.root / "elsewhere",
         R"({"credits.txt": "real/up"})", true},
        {"a link that leads nowhere", "movie", dist_.root / "missing",
         R"({"credits.txt": "movie/a"})", true},
        // a folder below the output folder is opened without following any link
        {"a link that stays inside", "inner", dist_.target() / "real", R"({"inside.txt": "inner"})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The link is made for one row and taken away at the end of the turn, so the rows do not
        // influence each other. Removing a link leaves the folder it points to alone.
        fs::create_directory_symlink(c.points_to, dist_.target() / c.link);
        const Names source_before = list_tree(dist_.source());
        const Names elsewhere_before = list_tree(dist_.root / "elsewhere");
        const std::string credits = read_file(dist_.source() / "credits.txt");
        const RecordingReporter reporter =
            run(ConfigJson::parse(std::string(R"({"output_structure": )") + c.plan + "}"));
        if (c.refused) {
            ASSERT_TRUE(outcome_.failure);
            EXPECT_EQ(outcome_.failure->kind, FailureKind::output_through_link);
            // The file named is the link's path relative to the output folder, such as real/up for
            // a link below an ordinary folder, and the message has to contain it so that the user
            // can find and remove the link.
            EXPECT_EQ(outcome_.failure->file, c.link);
            ASSERT_EQ(reporter.errors().size(), 1u);
            EXPECT_EQ(reporter.errors()[0].first, "错误");
            EXPECT_NE(reporter.errors()[0].second.find(c.link), std::string::npos);
        } else {
            EXPECT_TRUE(outcome_.succeeded());
            EXPECT_EQ(read_file(dist_.target() / "real" / "inside.txt"), "inside");
        }
        EXPECT_EQ(list_tree(dist_.source()), source_before);
        EXPECT_EQ(read_file(dist_.source() / "credits.txt"), credits);
        EXPECT_EQ(list_tree(dist_.root / "elsewhere"), elsewhere_before);
        EXPECT_FALSE(fs::exists(dist_.root / "missing"));
        fs::remove(dist_.target() / c.link);
    }
}

// A hidden file that stands, or comes to stand, where an output is written is never written
// through: a link there leaves its target as it was.
TEST_F(ApplyPatchTest, AnOutputIsNeverWrittenThroughALinkAtItsHiddenName) {
    dist_.make_patch({{"a.txt", "patched"}});
    fs::create_directories(dist_.target());
    write_file(dist_.root / "victim.txt", "victim");
    // An output is first written under its hidden name, a dot, the file name and .partial, and
    // then renamed. Opening that name in the ordinary way would follow the link and overwrite
    // victim.txt.
    fs::create_symlink(dist_.root / "victim.txt", dist_.target() / ".a.txt.partial");
    run(ConfigJson::parse(R"({"output_structure": {"a.txt": ""}})"));
    EXPECT_TRUE(outcome_.succeeded());
    EXPECT_EQ(read_file(dist_.target() / "a.txt"), "patched");
    EXPECT_EQ(read_file(dist_.root / "victim.txt"), "victim");
    // Renaming the link itself into place would leave a.txt as a link to victim.txt. Its content
    // could then look right for as long as the victim lasts.
    EXPECT_FALSE(fs::is_symlink(dist_.target() / "a.txt"));
}

// The patch is read as a file of known size: a pipe or a device, which may never end, is refused
// before anything is read from it.
TEST_F(ApplyPatchTest, APatchThatIsNoFileIsRefusedWithoutReadingIt) {
    // A pipe without a writer blocks the one who opens it for reading, so a run that opened it in
    // the ordinary way would hang here and not fail. /dev/zero stands for the opposite: it opens
    // at once and never ends.
    ASSERT_EQ(::mkfifo((dist_.root / "pipe.dat").c_str(), 0600), 0);
    for (const fs::path& patch : {fs::path("/dev/zero"), dist_.root / "pipe.dat"}) {
        SCOPED_TRACE(patch.string());
        RunInputs inputs = dist_.inputs();
        inputs.patch_file = path_to_utf8(patch);
        const RecordingReporter reporter =
            run(ConfigJson::parse(R"({"output_structure": {"a.txt": ""}})"), inputs);
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::patch_not_file);
        EXPECT_EQ(reporter.errors(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"错误", "补丁文件一栏选中的不是文件: " + path_to_utf8(patch) +
                                   "\n请选择补丁作者提供的补丁文件。"}}));
        EXPECT_FALSE(fs::exists(dist_.target()));
    }
}
#endif

// One row per way a run can fail; every row also gets the checks every ending shares.
struct FailureCase {
    // Also used as the name of the generated test, so it must be unique within the table and
    // consist of letters, digits and underscores.
    const char* label;
    FailureKind kind;
    // Called once the usual sources, patch and plan exist, and free to change the disk, the
    // configuration and the inputs. A row therefore states just its difference from a run that
    // would succeed.
    std::function<void(const Distribution&, ConfigJson&, RunInputs&)> arrange;
    std::string title;
    // for the catch-all only its fixed first line; {source} and {target} stand for the folders
    std::string message;
    // No value is not the same as an empty text: the rows with an empty field expect that the
    // status line was not touched at all, whereas the others name the last status shown.
    std::optional<std::string> final_status;  // nothing: the run sets no status at all
    Names target_tree;
    std::optional<double> final_progress = std::nullopt;  // checked when given
};

class ApplyPatchFailureTest : public ApplyPatchTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ApplyPatchFailureTest, ReportsAndStops) {
    const FailureCase& param = GetParam();
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"copy.txt", "copied"}, {"data/a.txt", "new A"}});
    ConfigJson config =
        ConfigJson::parse(R"({"output_structure": {"copy.txt": "", "data.dat": ""}})");
    RunInputs inputs = dist_.inputs();
    param.arrange(dist_, config, inputs);
    // Taken after arrange, so that a row may prepare the source in its own way. What counts is
    // that the run leaves data.dat with the digest it found.
    const std::string source_digest = dist_.source_md5("data.dat");

    const RecordingReporter reporter = run(config, inputs);

    const auto errors = reporter.errors();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, param.kind);
    EXPECT_EQ(errors[0].first, param.title);
    // The rows are built before any test folder exists, so their messages hold placeholders that
    // are filled in here, on a copy because the parameter is const. The first occurrence of each
    // name is replaced, which means that a message can use a given placeholder once.
    std::string message = param.message;
    for (const auto& [name, folder] :
         {std::pair{"{source}", dist_.source()}, std::pair{"{target}", dist_.target()},
          std::pair{"{copy}", dist_.target() / "copy.txt"},
          std::pair{"{patch}", path_from_utf8(inputs.patch_file)}}) {
        if (const auto at = message.find(name); at != std::string::npos) {
            message.replace(at, std::string(name).size(), path_to_utf8(folder));
        }
    }
    // The catch-all box is compared in parts: the fixed beginning in full, then the Chinese reason
    // worked out from the error code, wherever it stands. Its exact text depends on the system's
    // code, so an equality check would bind the rows to one platform.
    if (param.title == "未知错误") {
        // what failed in Chinese, the reason where the code tells it, the error's own text last
        const std::string& shown = errors[0].second;
        EXPECT_TRUE(shown.starts_with(kUnexpectedPrefix + message)) << shown;
        const std::string reason = system_reason_text(system_reason(outcome_.failure->error));
        EXPECT_NE(shown.find(reason), std::string::npos) << shown;
        // the error's own text, often the system's English, only in the details
        EXPECT_EQ(shown.find("错误信息"), std::string::npos) << shown;
        EXPECT_NE(failure_notes(*outcome_.failure, {}).details.find("错误信息: "),
                  std::string::npos);
    } else {
        EXPECT_EQ(errors[0].second, message);
    }
    EXPECT_EQ(reporter.last_status(), param.final_status);
    EXPECT_EQ(reporter.infos().size(), 0u);
    if (param.final_progress) {
        ASSERT_FALSE(reporter.progress().empty());
        EXPECT_DOUBLE_EQ(reporter.progress().back(), *param.final_progress);
    }
    // With finish as the last call, the failure status is the second from the end and the box the
    // third. A status set before the box would be visible behind it while the user still reads the
    // message.
    if (!reporter.statuses().empty() && reporter.last_status() == "发生错误") {
        // The failure status follows the message box.
        EXPECT_EQ(reporter.calls[reporter.calls.size() - 2].kind, Kind::status);
        EXPECT_EQ(reporter.calls[reporter.calls.size() - 3].kind, Kind::error);
    }
    // The row with every field empty has two equal texts here and skips the listing. In the other
    // rows the folders differ and the listing is compared, also where the output folder does not
    // exist.
    if (inputs.target_dir != inputs.source_dir) {
        EXPECT_EQ(list_tree(dist_.target()), param.target_tree);
    }
    EXPECT_EQ(dist_.source_md5("data.dat"), source_digest);
}

// Fits a missing output folder, an empty one and a plain file standing in its place, because the
// listing is empty in all three cases.
const Names kNothing{};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPatchFailureTest,
    ::testing::Values(
        FailureCase{"PatchFieldEmpty", FailureKind::fields_empty,
                    [](auto&, auto&, auto& in) { in.patch_file = ""; }, "错误",
                    "请确保已选择补丁文件、源数据目录和目标输出目录！", std::nullopt, kNothing},
        FailureCase{"SourceFieldEmpty", FailureKind::fields_empty,
                    [](auto&, auto&, auto& in) { in.source_dir = ""; }, "错误",
                    "请确保已选择补丁文件、源数据目录和目标输出目录！", std::nullopt, kNothing},
        FailureCase{"TargetFieldEmpty", FailureKind::fields_empty,
                    [](auto&, auto&, auto& in) { in.target_dir = ""; }, "错误",
                    "请确保已选择补丁文件、源数据目录和目标输出目录！", std::nullopt, kNothing},
        FailureCase{"EverythingEmpty", FailureKind::fields_empty,
                    [](auto&, auto&, auto& in) { in = RunInputs{}; }, "错误",
                    "请确保已选择补丁文件、源数据目录和目标输出目录！", std::nullopt, kNothing},
        FailureCase{"PasswordEmpty", FailureKind::password_empty,
                    [](auto&, auto&, auto& in) { in.password = ""; }, "错误", "请输入解密密码！",
                    std::nullopt, kNothing},
        FailureCase{"PlanPathOutsideTheOutputFolder", FailureKind::invalid_plan_path,
                    [](auto&, ConfigJson& config, auto&) {
                        // Added to the default plan, whose other two entries are in order. The
                        // expected empty output folder shows that one bad path refuses the whole
                        // plan and not just its own entry.
                        config["output_structure"]["../escape.txt"] = "";
                    },
                    "错误", "补丁配置中的输出路径无效: ../escape.txt", "发生错误", kNothing},
        FailureCase{"TwoEntriesWriteOneFile", FailureKind::duplicate_output,
                    [](auto&, ConfigJson& config, auto&) {
                        // The first entry has a folder in its name and none as its destination;
                        // the second has the plain name and the destination x. Both come to
                        // x/copy.txt, and the later one is reported together with the earlier.
                        config["output_structure"] =
                            ConfigJson::parse(R"({"x/copy.txt": "", "copy.txt": "x"})");
                    },
                    "错误", "补丁配置中的输出路径无效: copy.txt\n它与 x/copy.txt 写入同一个文件。",
                    "发生错误", kNothing},
        FailureCase{"SourceNameOutsideTheSourceFolder", FailureKind::invalid_source_name,
                    [](auto&, ConfigJson& config, auto&) {
                        // The name leads from the source folder to patch.dat, which does exist
                        // there, so the refusal comes from the form of the name and not from a
                        // file that is missing.
                        config["checksums"] = {{"../patch.dat", "0123"}};
                    },
                    "错误", "补丁配置中的源文件名无效: ../patch.dat", "发生错误", kNothing},
        FailureCase{"SourceFileMissing", FailureKind::source_missing,
                    [](const Distribution& d, ConfigJson& config, auto&) {
                        // The files are judged in the order they are listed. data.dat passes,
                        // second.dat is missing and ends the run, and data.dat2, missing too, is
                        // not mentioned. The status stays at the last file that was verified.
                        config["checksums"] = {{"data.dat", d.source_md5("data.dat")},
                                               {"second.dat", "0123"},
                                               {"data.dat2", "0123"}};
                    },
                    "错误", "源文件不存在: second.dat", "正在校验: data.dat", kNothing},
        FailureCase{"SourceIsAFolder", FailureKind::source_not_file,
                    [](const Distribution& d, ConfigJson& config, auto&) {
                        // A folder with a listed name exists, so it must not be reported as
                        // missing. It is refused before it gets a status of its own, and the line
                        // keeps the opening text of the verification.
                        fs::create_directories(d.source() / "folder.dat");
                        config["checksums"] = {{"folder.dat", "0123"}};
                    },
                    "错误", "源数据目录中的 folder.dat 不是文件（可能是同名文件夹）",
                    "正在校验源文件...", kNothing},
        // Decoding runs to its end before the archive shows itself unreadable.
        FailureCase{"WrongPassword", FailureKind::decode_failed,
                    [](auto&, auto&, auto& in) { in.password = "wrong"; }, "解密失败",
                    kDecodeFailedMessage, "发生错误", kNothing, 0.5},
        FailureCase{"PasswordOfSpacesIsTriedAndWrong", FailureKind::decode_failed,
                    [](auto&, auto&, auto& in) { in.password = "   "; }, "解密失败",
                    kDecodeFailedMessage, "发生错误", kNothing},
        FailureCase{
            "DamagedArchive", FailureKind::decode_failed,
            [](const Distribution& d, auto&, auto&) { d.make_patch_from_fixture("bad_crc.zip"); },
            "解密失败", kDecodeFailedMessage, "发生错误", kNothing},
        FailureCase{"PatchFileMissing", FailureKind::patch_unreadable,
                    [](const Distribution& d, auto&, auto& in) {
                        in.patch_file = path_to_utf8(d.root / "no_such_patch.dat");
                    },
                    "未知错误", "无法读取补丁文件 {patch}。", "发生错误", kNothing},
        FailureCase{"CorruptCompressedStream", FailureKind::damaged_member,
                    [](const Distribution& d, auto&, auto&) {
                        d.make_patch_from_fixture("corrupt_deflate.zip");
                    },
                    "未知错误", "补丁中的压缩数据已损坏，无法解压。", "发生错误", kNothing},
        FailureCase{
            "EncryptedMember", FailureKind::unsupported_member,
            [](const Distribution& d, auto&, auto&) { d.make_patch_from_fixture("encrypted.zip"); },
            "未知错误", "补丁中有无法解压的文件（已加密，或使用了不支持的压缩方式）。", "发生错误",
            kNothing},
        FailureCase{"OutputFolderNotCreatable", FailureKind::output_folder_failed,
                    [](const Distribution& d, auto&, auto&) {
                        write_file(d.target(), "a file where the folder should be");
                    },
                    "未知错误", "无法创建文件夹 {target}。", "发生错误", kNothing},
        FailureCase{"CopyCannotBeWritten", FailureKind::copy_failed,
                    [](const Distribution& d, auto&, auto&) {
                        // A folder stands at the hidden name the copy is to be written under. The
                        // run cannot open a file there and does not clear the folder away, so it
                        // is still in the expected tree.
                        fs::create_directories(d.target() / ".copy.txt.partial");
                    },
                    "未知错误", "无法写入输出文件 {copy}。", "发生错误",
                    Names{".copy.txt.partial/"}},
        FailureCase{"OutputCannotTakeItsPlace", FailureKind::output_not_placed,
                    [](const Distribution& d, auto&, auto&) {
                        // Here the writing succeeds and the renaming fails, since a file cannot
                        // take the place of a folder with something in it. The expected tree holds
                        // no hidden file, so the one just written was cleaned up.
                        write_file(d.target() / "copy.txt" / "inside", "a folder in the way");
                    },
                    "未知错误", "无法把生成的文件放到 {copy}。", "发生错误",
                    Names{"copy.txt/", "copy.txt/inside"}},
        FailureCase{
            "RebuildFailsOnTheSecondOfThree", FailureKind::rebuild_failed,
            [](const Distribution& d, ConfigJson& config, auto&) {
                // Each of the three has its folder in the patch, so each is to be rebuilt. The
                // second source does not start like an archive of the expected format. The first
                // output is already in place and stays, and the third is not begun. Unlike most
                // failures, this one leaves the status at the file it was working on.
                write_dat(d.source() / "first.dat", {{"one", "1"}});
                write_file(d.source() / "second.dat", "PS_FS_V2 is not this format");
                write_dat(d.source() / "third.dat", {{"three", "3"}});
                d.make_patch(
                    {{"first/one", "new 1"}, {"second/two", "new 2"}, {"third/three", "new 3"}});
                config["output_structure"] =
                    ConfigJson::parse(R"({"first.dat": "", "second.dat": "", "third.dat": ""})");
            },
            "重打包失败", "处理 second.dat 时发生错误: Not a valid PS_FS_V1 DAT file!",
            "正在处理: second.dat", Names{"first.dat"}},
        FailureCase{
            "OutputDigestDiffers", FailureKind::output_mismatch,
            [](auto&, ConfigJson& config, auto&) {
                // copy.txt is written completely before its digest is found to differ, yet the
                // output folder ends empty: the file does not get its name, and data.dat, planned
                // after it, does not appear either.
                config["output_checksums"] = {{"copy.txt", "00000000000000000000000000000000"}};
            },
            "输出校验失败",
            "输出文件 copy.txt MD5校验不匹配！\n期望: "
            "00000000000000000000000000000000\n实际: ac9f7584d3fd6d49faa7bcf5e1ebec1f",
            "发生错误", kNothing},
        FailureCase{
            "CheckedOutputNeverWritten", FailureKind::output_missing,
            [](auto&, ConfigJson& config, auto&) {
                // The plan names a file that the patch does not contain, which by itself passes
                // without a failure. Because a digest is listed for it, its absence counts, and by
                // then the two other outputs are in place and stay there.
                config["output_structure"]["absent.txt"] = "";
                config["output_checksums"] = {{"absent.txt", "00000000000000000000000000000000"}};
            },
            "输出校验失败", "输出文件 absent.txt 未生成！\n期望: 00000000000000000000000000000000",
            "发生错误", Names{"copy.txt", "data.dat"}}),
    [](const auto& info) { return info.param.label; });

TEST_F(ApplyPatchTest, UppercaseDigestMismatchesAndTheMessageNamesBothDigests) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"x", "x"}});
    const std::string actual = dist_.source_md5("data.dat");
    // No plan is given, which would be refused too, but after verification; the mismatch comes
    // first. The expected digest is repeated as the configuration spells it, capitals included,
    // while the actual one is lower case.
    const RecordingReporter reporter =
        run(ConfigJson{{"checksums", {{"data.dat", "D41D8CD98F00B204E9800998ECF8427E"}}}});
    EXPECT_EQ(
        reporter.errors(),
        (std::vector<std::pair<std::string, std::string>>{
            {"校验失败",
             "源文件 data.dat MD5校验不匹配！\n期望: D41D8CD98F00B204E9800998ECF8427E\n实际: " +
                 actual}}));
    EXPECT_EQ(reporter.last_status(), "正在校验: data.dat");
    EXPECT_FALSE(fs::exists(dist_.target()));
}

// A listed source whose digest is the one the configuration expects of the output of the same
// name is the patched file itself, put back where the original belongs.
TEST_F(ApplyPatchTest, ASourceThatIsAlreadyPatchedIsToldFromAnotherVersion) {
    // The source holds the patched bytes while checksums asks for the original, so verification
    // fails in every row and no patch is needed. What the rows vary is which digest the outputs
    // are expected to have.
    write_file(dist_.source() / "data.dat", "patched bytes");
    const std::string patched = md5_hex("patched bytes");
    const std::string original = md5_hex("original bytes");
    const struct {
        const char* label;
        ConfigJson output_checksums;
        bool already_patched;
    } cases[] = {
        {"same name", {{"data.dat", patched}}, true},
        {"same name written otherwise", {{"./sub/../data.dat", patched}}, true},
        {"the later of two entries for one name counts",
         {{"data.dat", patched}, {"./data.dat", original}},
         false},
        {"another output's digest", {{"other.dat", patched}}, false},
        {"another digest", {{"data.dat", md5_hex("other")}}, false},
        {"no output checks", ConfigJson::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The row with two entries for one name depends on ConfigJson keeping the order of
        // insertion: ./data.dat comes second and counts, so original is expected. Sorted by name
        // it would come first, and the row would give the opposite result.
        run(ConfigJson{{"checksums", {{"data.dat", original}}},
                       {"output_structure", {{"data.dat", ""}}},
                       {"output_checksums", c.output_checksums}});
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::source_mismatch);
        // The flag alone changes between rows and the kind does not. It is true where the output
        // that resolves to the same name expects the very digest the source has now; the same
        // digest under other.dat proves nothing about data.dat.
        EXPECT_EQ(outcome_.failure->already_patched, c.already_patched);
    }
}

// The folder searched is named as a full path, however the user wrote it.
TEST_F(ApplyPatchTest, AMissingSourceNamesTheFolderSearched) {
    RunInputs inputs = dist_.inputs();
    // The folder sub does not exist, so the path has to be tidied as text. The failure must name
    // the plain source folder, without the detour.
    inputs.source_dir = path_to_utf8(dist_.source() / "sub" / "..");
    run(ConfigJson{{"checksums", {{"data.dat", md5_hex("x")}}}}, inputs);
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::source_missing);
    EXPECT_EQ(outcome_.failure->folder, path_to_utf8(dist_.source()));
}

TEST_F(ApplyPatchTest, SecondOfThreeSourcesMissingStopsAtAThirdOfTheBand) {
    write_file(dist_.source() / "first.bin", "1");
    write_file(dist_.source() / "third.bin", "3");
    const RecordingReporter reporter = run(ConfigJson{{"checksums",
                                                       {{"first.bin", md5_hex("1")},
                                                        {"second.bin", md5_hex("2")},
                                                        {"third.bin", md5_hex("3")}}}});
    // One of three files is verified, which makes 1/3 of 0.2, about 0.067. The missing second file
    // adds neither a step nor a status, and the third is not reported although its digest would be
    // right.
    expect_progress(reporter.progress(), {1.0 / 3.0 * 0.2});
    EXPECT_EQ(reporter.last_status(), "正在校验: first.bin");
}

// Later files are being hashed while earlier ones are reported; what the window sees is still
// the one-by-one order, up to the failing file and nothing past it.
TEST_F(ApplyPatchTest, FailureOnTheThirdOfFiveSourcesIsReportedAfterTheFirstTwoInOrder) {
    // Six mebibytes for each file make the digests take long enough for later files to be under
    // way while earlier ones are reported. Each file ends in its own name, so no two digests are
    // equal and a mix-up would show as a mismatch.
    const std::string big(6 << 20, 'b');
    const Names names = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"};
    ConfigJson checksums = ConfigJson::object();
    for (const std::string& name : names) {
        write_file(dist_.source() / name, big + name);
        checksums[name] = md5_hex(big + name);
    }
    struct Case {
        const char* label;
        std::function<void()> damage;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"mismatch", [&] { checksums["c.bin"] = md5_hex("other"); }, "校验失败"},
        {"missing", [&] { fs::remove(dist_.source() / "c.bin"); }, "错误"},
        {"a folder",
         [&] {
             fs::remove(dist_.source() / "c.bin");
             fs::create_directories(dist_.source() / "c.bin");
         },
         "错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.damage();
        const RecordingReporter reporter = run(ConfigJson{{"checksums", checksums}});
        ASSERT_EQ(reporter.errors().size(), 1u);
        EXPECT_EQ(reporter.errors().front().first, c.title);
        Names expected_statuses = {"正在校验源文件...", "正在校验: a.bin", "正在校验: b.bin"};
        // A mismatch is known once the file has been read, so its status has appeared by then. A
        // missing file or a folder is refused without being read and gets no status. The title
        // tells the two apart.
        if (c.title != "错误") {
            expected_statuses.push_back("正在校验: c.bin");
        }
        if (c.title == "未知错误") {
            expected_statuses.push_back("发生错误");
        }
        EXPECT_EQ(reporter.statuses(), expected_statuses);
        // Each of five files is worth 0.2 / 5 = 0.04. The failing third adds no step, whichever
        // way it fails.
        expect_progress(reporter.progress(), {0.04, 0.08});
        EXPECT_EQ(reporter.finish_count(), 1);
        EXPECT_FALSE(fs::exists(dist_.target()));
        // Puts the damage right for the next row. remove_all copes with a file, with a folder of
        // that name and with nothing there; the digest is set back because the mismatch row
        // changes that and not the file.
        fs::remove_all(dist_.source() / "c.bin");
        write_file(dist_.source() / "c.bin", big + "c.bin");
        checksums["c.bin"] = md5_hex(big + "c.bin");
    }
}

struct HostilePlanCase {
    const char* label;
    const char* plan;
    // The key of the offending entry as it reads after JSON decoding. When the folder is at fault
    // and not the name, the message still names the file, as in a.txt for the destination
    // ../../up.
    std::string named;
};

class HostilePlanTest : public ApplyPatchTest,
                        public ::testing::WithParamInterface<HostilePlanCase> {};

TEST_P(HostilePlanTest, RefusedBeforeVerificationAndNothingWritten) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    // The patch holds the members that several of these plans ask for, so it is the path that
    // stops the run and not an absent member.
    dist_.make_patch({{"evil.txt", "evil"}, {"a.txt", "a"}, {"data/a.txt", "x"}});
    ConfigJson config;
    config["output_structure"] = ConfigJson::parse(GetParam().plan);
    // The digest is correct and would give a status and a step of the bar. Neither is expected
    // below, which places the refusal before verification.
    config["checksums"] = {{"data.dat", dist_.source_md5("data.dat")}};

    const RecordingReporter reporter = run(config);

    EXPECT_EQ(reporter.errors(), (std::vector<std::pair<std::string, std::string>>{
                                     {"错误", "补丁配置中的输出路径无效: " + GetParam().named}}));
    EXPECT_EQ(reporter.statuses(), Names{"发生错误"});
    EXPECT_EQ(reporter.progress(), std::vector<double>{});
    // A file written to ../evil.txt from the output folder would land directly in root, and this
    // listing would show it. The output folder itself must not have been created either.
    EXPECT_EQ(list_tree(dist_.root), (Names{"patch.dat", "sour/", "sour/data.dat", "tmp/"}));
}

INSTANTIATE_TEST_SUITE_P(
    Plans, HostilePlanTest,
    ::testing::Values(
        HostilePlanCase{"ClimbingFileName", R"({"a.txt": "", "../evil.txt": ""})", "../evil.txt"},
        HostilePlanCase{"ClimbingFolder", R"({"a.txt": "../../up"})", "a.txt"},
        HostilePlanCase{"AbsoluteFolder", R"({"a.txt": {"dir": "/tmp"}})", "a.txt"},
        HostilePlanCase{"AbsoluteFileName", R"({"/tmp/evil.txt": ""})", "/tmp/evil.txt"},
        HostilePlanCase{"DriveFolder", R"({"a.txt": {"dir": "C:x"}})", "a.txt"},
        HostilePlanCase{"BackslashRoot", R"({"\\evil.txt": ""})", "\\evil.txt"},
        HostilePlanCase{"WindowsClimb", R"({"a.txt": "sub\\..\\..\\x"})", "a.txt"},
        HostilePlanCase{"ClimbingRebuild", R"({"../data.dat": ""})", "../data.dat"},
        HostilePlanCase{"FolderNotText", R"({"a.txt": {"dir": ["x"]}})", "a.txt"},
        HostilePlanCase{"ShortFormNotText", R"({"a.txt": 12})", "a.txt"},
        HostilePlanCase{"EmptyFileName", R"({"": "sub"})", ""}),
    [](const auto& info) { return info.param.label; });

// Every file below the folder whose name marks it as an output being written.
Names partial_files(const fs::path& root) {
    Names found;
    for (const std::string& name : list_tree(root)) {
        // Folders are listed with a slash at the end and do not match, so a folder at a hidden
        // name is not counted as a leftover file.
        if (name.ends_with(".partial")) {
            found.push_back(name);
        }
    }
    return found;
}

TEST_F(ApplyPatchTest, TooLittleSpaceIsRefusedBeforeAnythingIsWritten) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"data/b.txt", std::string(100000, 'b')}, {"notes.txt", "notes"}});
    const ConfigJson config{{"checksums", {{"data.dat", dist_.source_md5("data.dat")}}},
                            {"output_structure", {{"data.dat", ""}, {"notes.txt", "docs"}}}};
    // Works out the amounts from the same patch, plan and folders that the run gets, so the
    // expected message follows the archive's real size and needs no fixed number. The password
    // goes in as bytes with its length.
    const auto needs = work_out_space_needs({dist_.patch(),
                                             {reinterpret_cast<const std::uint8_t*>(kPassword),
                                              std::char_traits<char>::length(kPassword)},
                                             typed_config(config).output_structure,
                                             dist_.source(),
                                             dist_.target()});
    ASSERT_TRUE(needs);
    const Names before = list_tree(dist_.root);
    // Reports 1000 bytes for whichever folder is asked about. The expected box accordingly names
    // the temporary folder and the output folder together and adds up what the two need.
    const AvailableSpaceOverride space([](const fs::path&) { return 1000; });

    const RecordingReporter reporter = run(config);

    EXPECT_EQ(
        reporter.errors(),
        (std::vector<std::pair<std::string, std::string>>{
            {"错误", "临时文件夹 " + path_to_utf8(fs::temp_directory_path()) + " 与输出目录 " +
                         path_to_utf8(dist_.target()) + " 所在磁盘空间不足！\n需要: " +
                         explorer_size(needs->temp_bytes + needs->output_bytes, SizeRounding::up) +
                         "\n可用: 1000 字节\n\n请释放磁盘空间后重试。"}}));
    EXPECT_EQ(reporter.statuses(), (Names{"正在校验源文件...", "正在校验: data.dat", "发生错误"}));
    // The bar stands at the end of the verification band and no decoding value follows: room is
    // checked after the sources and before the patch is decoded.
    expect_progress(reporter.progress(), {0.2});
    EXPECT_EQ(list_tree(dist_.root), before);
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::no_room);
}

// A patch of a few KiB whose directory honestly lists a member of many MiB: the room is counted
// from what the directory says the members unpack to, not from the patch's size, so a temporary
// disk with room for the patch but not for its members is refused before a byte is decoded (and
// extraction writes no more than the directory says: see the patch archive's tests).
TEST_F(ApplyPatchTest, RoomForThePatchIsCountedByWhatItsMembersUnpackTo) {
    constexpr std::uint64_t kMemberBytes = std::uint64_t{24} << 20;
    dist_.make_patch({{"zeros.bin", std::string(kMemberBytes, '\0')}});
    // A condition of the test: 24 MiB of zeros shrink to less than 1 MiB. If the patch were larger
    // than the room given below, a check of the patch's size alone would refuse the run too, and
    // the test would prove nothing.
    ASSERT_LT(fs::file_size(dist_.patch()), std::uint64_t{1} << 20);
    const std::uint64_t room = std::uint64_t{4} << 20;
    const AvailableSpaceOverride space([&](const fs::path&) { return room; });

    const RecordingReporter reporter = run(ConfigJson{{"output_structure", {{"zeros.bin", ""}}}});

    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::no_room);
    ASSERT_FALSE(outcome_.failure->shortfalls.empty());
    // At least the member's size and not exactly that, because the encoded patch and other needs
    // may be counted on the same disk. Against a room of 4 MiB, the 24 MiB decide the matter.
    EXPECT_GE(outcome_.failure->shortfalls.front().needed, kMemberBytes);
    EXPECT_EQ(outcome_.failure->shortfalls.front().available, room);
    const Names statuses = reporter.statuses();
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "正在解密补丁文件..."), statuses.end());
    EXPECT_FALSE(fs::exists(dist_.target() / "zeros.bin"));
}

TEST_F(ApplyPatchTest, ARunOverEarlierOutputReplacesItAndWhatAStoppedRunLeft) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"data/b.txt", "new B"}, {"notes.txt", "new notes"}});
    write_file(dist_.target() / "data.dat", "earlier output");
    write_file(dist_.target() / "docs/notes.txt", "earlier notes");
    // a stopped run's hidden files: a read-only one, and a link to a file that must stay as it is
    write_file(dist_.target() / ".data.dat.partial", "half written");
    // A file without write permission cannot be opened for writing by an ordinary user, so a run
    // that just reopened the leftover would fail. It has to be removed and made anew.
    fs::permissions(dist_.target() / ".data.dat.partial", fs::perms::owner_read);
    write_file(dist_.root / "bait.txt", "bait");
    std::error_code no_links;
    // The error code takes up a refusal, since creating links needs a special right on some
    // systems. The test then goes on without the link, and the expectations hold all the same.
    fs::create_symlink(dist_.root / "bait.txt", dist_.target() / "docs/.notes.txt.partial",
                       no_links);

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": "", "notes.txt": "docs"}})"));

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(list_tree(dist_.target()), (Names{"data.dat", "docs/", "docs/notes.txt"}));
    // The second entry carries the patch's content, which shows that the archive was rebuilt from
    // the source and not left over from the text file that stood there.
    EXPECT_EQ(read_dat(dist_.target() / "data.dat")[1], (DatEntry{"b.txt", "new B"}));
    EXPECT_EQ(read_file(dist_.target() / "docs/notes.txt"), "new notes");
    EXPECT_EQ(read_file(dist_.root / "bait.txt"), "bait");
}

// A rebuild tells its failure as text; where the system refused, its code is kept all the same.
TEST_F(ApplyPatchTest, ARebuildThatTheSystemRefusesKeepsTheSystemsCode) {
    // a source archive that is a folder cannot be opened as one
    fs::create_directories(dist_.source() / "data.dat");
    dist_.make_patch({{"data/a.txt", "new A"}});

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"));

    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::rebuild_failed);
    EXPECT_EQ(reporter.errors()[0].second, "处理 data.dat 时发生错误: " + outcome_.failure->detail);
    // Two error codes are equal when number and category both match, and this one belongs to the
    // generic category. A failure that carried the same number in another category would not pass.
    EXPECT_EQ(outcome_.failure->error, std::make_error_code(std::errc::is_a_directory))
        << outcome_.failure->detail;
}

TEST_F(ApplyPatchTest, AFailedOutputLeavesTheEarlierFileAndThoseAfterItAsTheyWere) {
    write_dat(dist_.source() / "first.dat", {{"one", "1"}});
    write_file(dist_.source() / "second.dat", "PS_FS_V2 is not this format");
    write_dat(dist_.source() / "third.dat", {{"three", "3"}});
    dist_.make_patch({{"first/one", "new 1"}, {"second/two", "new 2"}, {"third/three", "new 3"}});
    // All three names start with a recognisable earlier content, so the checks can tell a replaced
    // file from one that was left alone, and from one that was removed or cut short.
    for (const char* name : {"first.dat", "second.dat", "third.dat"}) {
        write_file(dist_.target() / name, std::string("earlier ") + name);
    }

    const RecordingReporter reporter = run(ConfigJson::parse(
        R"({"output_structure": {"first.dat": "", "second.dat": "", "third.dat": ""}})"));

    ASSERT_EQ(reporter.errors().size(), 1u);
    EXPECT_EQ(reporter.errors()[0].first, "重打包失败");
    // No output digests are listed, so the first archive takes its place before the second is
    // begun and stays there when that one fails. The second keeps its earlier content because its
    // new file did not reach the point of being renamed.
    EXPECT_EQ(read_dat(dist_.target() / "first.dat"), (std::vector<DatEntry>{{"one", "new 1"}}));
    EXPECT_EQ(read_file(dist_.target() / "second.dat"), "earlier second.dat");
    EXPECT_EQ(read_file(dist_.target() / "third.dat"), "earlier third.dat");
    EXPECT_EQ(partial_files(dist_.target()), Names{});
}

// Outputs wait for their checks while later ones are written; when the first cannot be renamed
// into place, none of those after it may take its place either.
TEST_F(ApplyPatchTest, AnOutputThatCannotTakeItsPlaceKeepsEveryLaterOneOut) {
    ConfigJson plan = ConfigJson::object();
    ConfigJson checks = ConfigJson::object();
    std::vector<ZipMember> members;
    Names later;
    for (int i = 0; i < 12; ++i) {
        // Numbers from 10 to 21 have two digits each, so the names sort in the same order as they
        // are planned. file10.txt is the first output under either order, which the test needs.
        const std::string name = "file" + std::to_string(10 + i) + ".txt";
        members.push_back({name, "new " + name});
        plan[name] = "";
        // With a digest listed for each output, the files are written under hidden names and wait
        // for their check, so several may be finished before the first is found to have no place
        // to go.
        checks[name] = md5_hex("new " + name);
        // The first name is left out because a folder is going to stand there. The eleven others
        // get earlier files, whose survival is the proof that none of the later outputs was
        // renamed.
        if (i > 0) {
            write_file(dist_.target() / name, "earlier");
            later.push_back(name);
        }
    }
    dist_.make_patch(members);
    // a folder with something in it cannot be replaced by a file
    write_file(dist_.target() / "file10.txt" / "inside", "in the way");

    const RecordingReporter reporter =
        run(ConfigJson{{"output_structure", plan}, {"output_checksums", checks}});

    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::output_not_placed);
    for (const std::string& name : later) {
        EXPECT_EQ(read_file(dist_.target() / name), "earlier") << name;
    }
    EXPECT_EQ(partial_files(dist_.target()), Names{});
}

#ifndef _WIN32
// A listed source that is a pipe would block the digest for good, and a stop with it.
TEST_F(ApplyPatchTest, AListedSourceThatIsAPipeIsRefusedWithoutWaitingForIt) {
    // Opening a pipe that has no writer would block, so a mistake here shows as a hang. The
    // ordinary file listed before it proves that verification had begun and was then ended by the
    // pipe.
    ASSERT_EQ(::mkfifo((dist_.source() / "pipe.dat").c_str(), 0600), 0);
    write_file(dist_.source() / "a.dat", "a");
    dist_.make_patch({{"notes.txt", "x"}});
    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"checksums": {"a.dat": ")" + md5_hex("a") +
                              R"(", "pipe.dat": "0123"}, "output_structure": {"notes.txt": ""}})"));
    EXPECT_EQ(reporter.errors(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"错误", "源数据目录中的 pipe.dat 不是文件（可能是同名文件夹）"}}));
    EXPECT_EQ(reporter.statuses(), (Names{"正在校验源文件...", "正在校验: a.dat"}));
    ASSERT_TRUE(outcome_.failure);
    EXPECT_EQ(outcome_.failure->kind, FailureKind::source_not_file);
}
#endif

// Reports as RecordingReporter does and calls a hook at each status, to act on the files then.
class HookedReporter : public RecordingReporter {
  public:
    explicit HookedReporter(std::function<void(const std::string&)> on_status)
        : on_status_(std::move(on_status)) {}
    void update_status(const std::string& text) override {
        // The hook runs inside the run's own call, before the call is recorded. The run waits
        // until it returns, so a change to a file falls exactly between two steps and does not
        // depend on timing.
        on_status_(text);
        RecordingReporter::update_status(text);
    }

  private:
    std::function<void(const std::string&)> on_status_;
};

// An archive rebuilt from a source reads that source again after its digest (entries kept from
// before an earlier entry, or the whole of it when the patch replaces nothing), so a source
// written to meanwhile by another program is refused before its output takes its place, however
// it was written: the bytes that reach the output must be the bytes that were checked.
TEST_F(ApplyPatchTest, ASourceWrittenToAfterItsDigestIsRefusedBeforeItsOutputIsPlaced) {
#ifdef _WIN32
    // the run holds each source open without sharing write access: no other writer gets in
    GTEST_SKIP() << "Windows refuses a writer while the run holds the source open";
#endif
    // Other content with the same names and the same length for each entry, so the archive written
    // from it is exactly as large as the original and its size gives nothing away.
    const std::vector<DatEntry> changed = {
        {"a.txt", "ZZZZ"}, {"b.txt", std::string(700, 'Y')}, {"c.txt", "XXX"}, {"d.txt", "ww"}};
    const fs::path data = dist_.source() / "data.dat";
    // Moves the time on explicitly, because a rewrite within the resolution of the file system's
    // clock could leave it unchanged, and the rows that use this would then depend on luck.
    const auto later_by = [&](fs::file_time_type before, std::chrono::seconds by) {
        fs::last_write_time(data, before + by);
    };
    const struct {
        const char* label;
        const char* moment;  // the status at which the source is written to
        bool patch_replaces;
        std::function<void()> write;
    } cases[] = {
        {"same size in place, after the digest", "正在解密补丁文件...", true,
         [&] {
             const auto before = fs::last_write_time(data);
             write_dat(data, changed);
             later_by(before, std::chrono::seconds(1));
         }},
        {"same size in place, as it is rebuilt", "正在处理: data.dat", true,
         [&] {
             const auto before = fs::last_write_time(data);
             write_dat(data, changed);
             later_by(before, std::chrono::seconds(1));
         }},
        {"grown, copied as it is", "正在处理: data.dat", false,
         [&] {
             // The archive gets a different size here, so its time needs no help. This row's patch
             // has no data folder, so the whole source is copied and no entry replaced.
             write_dat(data, {{"a.txt", "AAAA"}, {"more.txt", "more"}});
         }},
        {"another file in its place with its size and time", "正在提取补丁文件...", true,
         [&] {
             // Size and modification time both equal those of the checked file, so neither can
             // reveal the exchange. What differs is the file itself: the name now leads to another
             // one than the run digested.
             const auto before = fs::last_write_time(data);
             write_dat(dist_.root / "other.dat", changed);
             fs::last_write_time(dist_.root / "other.dat", before);
             fs::rename(dist_.root / "other.dat", data);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The row before has changed the source, so each turn writes the original again and starts
        // without an output folder. The digest in the configuration is taken after this.
        write_dat(data, kDataEntries);
        fs::remove_all(dist_.target());
        if (c.patch_replaces) {
            dist_.make_patch({{"data/b.txt", "new B"}});
        } else {
            dist_.make_patch({{"notes.txt", "notes"}});
        }
        const ConfigJson config =
            ConfigJson::parse(R"({"checksums": {"data.dat": ")" + dist_.source_md5("data.dat") +
                              R"("}, "output_structure": {"data.dat": ""}})");
        bool written = false;
        HookedReporter reporter([&](const std::string& status) {
            // The status may come more than once, and the flag keeps the write to a single time.
            // The check after the run then makes sure that the moment came at all; without it, a
            // reworded status would turn the row into an undisturbed run.
            if (status == c.moment && !written) {
                c.write();
                written = true;
            }
        });
        // The process is called directly because run() brings a reporter of its own.
        // expect_clean_ending is therefore not applied, and the check that the workspace is gone
        // is repeated at the end of the loop.
        outcome_ = apply_patch_process(dist_.inputs(), typed_config(config), reporter);
        EXPECT_TRUE(written);
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::source_changed);
        EXPECT_EQ(outcome_.failure->file, "data.dat");
        EXPECT_EQ(reporter.errors(), (std::vector<std::pair<std::string, std::string>>{
                                         {"错误", failure_text(*outcome_.failure).message}}));
        EXPECT_FALSE(fs::exists(dist_.target() / "data.dat"));
        EXPECT_EQ(list_tree(dist_.target()), Names{}) << "nothing placed, no partial file left";
        EXPECT_EQ(list_tree(temp_location()), Names{}) << "workspace left behind";
    }
}

// Two entries that name one file on Windows, where letter case does not tell names apart (nor on
// a Mac's usual disk): refused everywhere, since the patch may be made where case counts and
// applied where it does not.
TEST_F(ApplyPatchTest, NamesThatDifferOnlyInCaseAreOneFileOnEverySystem) {
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {"A.txt", "a.txt"},
             {"\u00c9t\u00e9.txt", "\u00e9T\u00c9.TXT"},
             {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
             {"\u0416\u0443\u043a", "\u0436\u0423\u041a"},
             {"Sub/\uff21.txt", "sub/\uff41.txt"},
             {"\u01c4.txt", "\u01c6.txt"},
             {"\u0243.txt", "\u0180.txt"},
             {"\u0531.txt", "\u0561.txt"}}) {
        SCOPED_TRACE(first + " and " + second);
        dist_.make_patch({{first, "first"}, {second, "second"}});
        // Comparing ASCII letters without case would catch the first pair alone. The others need
        // the case rules for accented Latin, Greek, Cyrillic, full-width and Armenian letters and
        // for a digraph, and one pair differs in its folder as well. The second name of each pair
        // is the one reported.
        run(ConfigJson{{"output_structure", {{first, ""}, {second, ""}}}});
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::duplicate_output);
        EXPECT_EQ(outcome_.failure->file, second);
        EXPECT_FALSE(fs::exists(dist_.target()));
    }
}

// An output whose place is a file the run reads, under another name, is refused: the run could
// otherwise leave the user without the original it was made from.
TEST_F(ApplyPatchTest, AnOutputThatIsAFileTheRunReadsIsRefused) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    write_file(dist_.source() / "listed.bin", "listed");
    dist_.make_patch({{"data/a.txt", "new A"}, {"listed.bin", "new"}, {"patch.dat", "x"}});
    fs::create_directories(dist_.target());
    const std::string source_digest = dist_.source_md5("data.dat");
    struct Case {
        const char* output;  // in the plan, written into the output folder
        fs::path read;       // the file the run reads that the output names again
    };
    // One row for each way a file comes to be read: data.dat as the source of a rebuild, though no
    // digest is listed for it; listed.bin for its digest, though its output comes from the patch;
    // and the patch file itself.
    const std::vector<Case> cases = {{"data.dat", dist_.source() / "data.dat"},
                                     {"listed.bin", dist_.source() / "listed.bin"},
                                     {"patch.dat", dist_.patch()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // A hard link gives the same file a second name in the output folder. The two paths share
        // no common form and neither is a link that could be resolved, so the identity of the file
        // has to be compared.
        fs::create_hard_link(c.read, dist_.target() / c.output);
        ConfigJson config = ConfigJson::parse(R"({"output_structure": {}})");
        config["output_structure"][c.output] = "";
        config["checksums"] = {{"listed.bin", md5_hex("listed")}};
        const RecordingReporter reporter = run(config);
        EXPECT_EQ(reporter.errors(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"错误", std::string("输出文件 ") + c.output +
                                   " 会覆盖应用补丁时读取的文件: " + path_to_utf8(c.read) +
                                   "\n源数据目录只会被读取。请选择另一个输出目录。"}}));
        ASSERT_TRUE(outcome_.failure);
        EXPECT_EQ(outcome_.failure->kind, FailureKind::output_replaces_source);
        fs::remove(dist_.target() / c.output);
    }
    EXPECT_EQ(dist_.source_md5("data.dat"), source_digest);
    EXPECT_EQ(read_file(dist_.source() / "listed.bin"), "listed");
}

// --- checking what was written -------------------------------------------------------------

// Two rebuilt archives and a copy, each over an earlier file; "output_checksums" as each row
// makes it. Per output the row says whether it ends up new or as it was.
using Box = std::pair<std::string, std::string>;
// Requests the stop from inside the reporter, as the window does from its own thread, once it
// has seen the call that names the moment.
class StoppingReporter : public RecordingReporter {
  public:
    // Keeps a reference to the stop source, which has to outlive the reporter. The test declares
    // the source first for that reason.
    StoppingReporter(std::stop_source& stop, std::function<bool(const ReporterCall&)> moment)
        : stop_(stop), moment_(std::move(moment)) {}

    void update_status(const std::string& text) override {
        RecordingReporter::update_status(text);
        stop_if_the_moment();
    }
    void update_progress(double fraction) override {
        RecordingReporter::update_progress(fraction);
        stop_if_the_moment();
    }

  private:
    void stop_if_the_moment() {
        // The call has been recorded by now, so calls.back() is the one being judged. Statuses and
        // progress are watched and boxes are not. Should the moment match again, the further
        // request has no effect.
        if (moment_(calls.back())) {
            stop_.request_stop();
        }
    }

    std::stop_source& stop_;
    std::function<bool(const ReporterCall&)> moment_;
};

struct StopCase {
    const char* name;
    std::function<bool(const ReporterCall&)> moment;
    // The outputs that were complete and in place when the stop came. They stay, since a stop
    // takes back nothing that is already finished; second.dat is added to the expectation by the
    // test itself.
    Names left_in_target;  // besides the earlier outputs
};

bool status_is(const ReporterCall& call, const char* text) {
    return call.kind == Kind::status && call.title_or_text == text;
}

class StoppedRunTest : public ApplyPatchTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRunTest, EndsAtTheNextChunkOrFileWithNoMessageAndNothingHalfWritten) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    write_dat(dist_.source() / "second.dat", kDataEntries);
    // the earlier output of an earlier run, which a stopped run must leave whole
    fs::create_directories(dist_.target());
    write_file(dist_.target() / "second.dat", "earlier output");
    // three mebibytes that do not compress: decoding takes three chunks
    const std::string noise = pseudo_random_bytes(3 << 20, 1);
    dist_.make_patch({{"notes.txt", "notes"}, {"data/b.txt", noise}, {"second/d.txt", "new D"}});
    const ConfigJson config = ConfigJson::parse(R"({
        "checksums": {"data.dat": ")" + dist_.source_md5("data.dat") +
                                                R"("},
        "output_structure": {"notes.txt": "", "data.dat": "", "second.dat": ""}})");

    std::stop_source stop;
    StoppingReporter reporter(stop, GetParam().moment);
    const RunOutcome outcome =
        apply_patch_process(dist_.inputs(), typed_config(config), reporter, stop.get_token());

    // Called here because the run needs a stop token, which run() does not pass on. The rule of
    // one info box or one error box does not apply to a stopped run, which shows neither.
    expect_clean_ending(reporter);
    EXPECT_TRUE(outcome.stopped());
    EXPECT_EQ(reporter.errors().size(), 0u);
    EXPECT_EQ(reporter.infos().size(), 0u);
    EXPECT_EQ(reporter.last_status(), "已停止");
    // the call that asked for the stop is the last one the run made before it stopped
    const auto stopping_call =
        std::find_if(reporter.calls.begin(), reporter.calls.end(), GetParam().moment);
    ASSERT_NE(stopping_call, reporter.calls.end());
    // Counted from the call that asked for the stop: that call, the status for the stopped run and
    // finish make three. One more status or step of the bar in between would make four. The search
    // finds the first match, which is the one that made the request.
    EXPECT_EQ(reporter.calls.end() - stopping_call, 3) << "the run went on after the stop request";
    Names expected = GetParam().left_in_target;
    expected.push_back("second.dat");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(dist_.target()), expected);
    EXPECT_EQ(read_file(dist_.target() / "second.dat"), "earlier output");
    EXPECT_EQ(list_tree(dist_.source()), (Names{"data.dat", "second.dat"}));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StoppedRunTest,
    ::testing::Values(
        StopCase{"while_verifying",
                 [](const ReporterCall& call) { return status_is(call, "正在校验: data.dat"); },
                 {}},
        StopCase{"while_decoding",
                 [](const ReporterCall& call) {
                     // Both ends are left out: 0.2 is where verification ends and 0.5 is reported
                     // when decoding is already over. With about three mebibytes, the first match
                     // is the first chunk, near 0.3.
                     return call.kind == Kind::progress && call.fraction > 0.2 &&
                            call.fraction < 0.5;
                 },
                 {}},
        StopCase{"while_extracting",
                 [](const ReporterCall& call) { return status_is(call, "正在提取补丁文件..."); },
                 {}},
        StopCase{"at_the_second_output",
                 [](const ReporterCall& call) { return status_is(call, "正在处理: data.dat"); },
                 {"notes.txt"}},
        StopCase{"inside_a_rebuild",
                 [](const ReporterCall& call) {
                     // Three outputs take a sixth each, so data.dat has the stretch from about
                     // 0.667 to 0.833. The lower edge is reported when notes.txt is done, and the
                     // small margin keeps a rounding difference from matching it. The first of
                     // four entries brings about 0.708, in the middle of the rebuild.
                     return call.kind == Kind::progress && call.fraction > 0.5 + 0.5 / 3 + 1e-9 &&
                            call.fraction < 0.5 + 2 * 0.5 / 3;
                 },
                 {"notes.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutputCheckCase {
    const char* label;
    // Gets both digest tables already filled with correct values, and may change them, the sources
    // or the patch. The earlier outputs are written after it, so a row cannot rely on them.
    std::function<void(const Distribution&, ConfigJson& checksums, ConfigJson& output_checksums)>
        arrange;
    // the one error box, from the expected digests and a scratch path; nothing: success
    std::function<std::optional<Box>(const ConfigJson& output_checksums, const fs::path& scratch)>
        error;
    // True where the new content took the name, false where the earlier file is still there.
    // Outputs pass in the order of the plan: once one fails its check, that one and those after it
    // keep the earlier content.
    std::map<std::string, bool> replaced;
};

class OutputCheckTest : public ApplyPatchTest,
                        public ::testing::WithParamInterface<OutputCheckCase> {};

const std::vector<DatEntry> kFirstNew = {{"one", "new 1"}, {"kept", "k"}};
const std::vector<DatEntry> kSecondNew = {{"two", "new 2"}};

// The digest of the archive that a rebuild writes for these entries.
std::string rebuilt_md5(const fs::path& scratch, const std::vector<DatEntry>& entries) {
    // Works because a rebuild writes the same bytes as write_dat does for the same entries in the
    // same order. The scratch file is removed again so that it can be used for the next digest.
    write_dat(scratch, entries);
    const std::string digest = md5_hex(read_file(scratch));
    fs::remove(scratch);
    return digest;
}

TEST_P(OutputCheckTest, OnlyOutputsThatPassReachTheirNames) {
    const OutputCheckCase& param = GetParam();
    write_dat(dist_.source() / "first.dat", {{"one", "1"}, {"kept", "k"}});
    write_dat(dist_.source() / "second.dat", {{"two", "2"}});
    dist_.make_patch({{"first/one", "new 1"}, {"second/two", "new 2"}, {"notes.txt", "notes"}});
    const fs::path scratch = dist_.root / "scratch";
    ConfigJson checksums{{"first.dat", dist_.source_md5("first.dat")},
                         {"second.dat", dist_.source_md5("second.dat")}};
    // The digests are keyed by the path of the output below the output folder, docs/notes.txt,
    // whereas the plan is keyed by the name in the patch, notes.txt.
    ConfigJson output_checksums{{"first.dat", rebuilt_md5(scratch, kFirstNew)},
                                {"second.dat", rebuilt_md5(scratch, kSecondNew)},
                                {"docs/notes.txt", md5_hex("notes")}};
    param.arrange(dist_, checksums, output_checksums);
    for (const char* name : {"first.dat", "second.dat", "docs/notes.txt"}) {
        write_file(dist_.target() / name, std::string("earlier ") + name);
    }
    const ConfigJson plan =
        ConfigJson::parse(R"({"first.dat": "", "second.dat": "", "notes.txt": "docs"})");

    const RecordingReporter reporter = run(ConfigJson{{"checksums", checksums},
                                                      {"output_structure", plan},
                                                      {"output_checksums", output_checksums}});

    if (const auto error = param.error(output_checksums, scratch)) {
        EXPECT_EQ(reporter.errors(), std::vector<Box>{*error});
        EXPECT_EQ(reporter.last_status(), "发生错误");
    } else {
        EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
        const Names statuses = reporter.statuses();
        ASSERT_GE(statuses.size(), 2u);
        // The status for checking the outputs comes after the last file was processed and directly
        // before the ready status, and it appears although single checks may have finished
        // earlier.
        EXPECT_EQ(statuses[statuses.size() - 2], "正在校验输出文件...");
        EXPECT_EQ(statuses.back(), "就绪");
    }
    for (const auto& [name, replaced] : param.replaced) {
        const std::string earlier = std::string("earlier ") + name;
        // Compares with the exact earlier text, so it answers whether the file was replaced and
        // not whether the new content is right. That is left to the digests the run itself
        // checked.
        EXPECT_EQ(read_file(dist_.target() / name) != earlier, replaced) << name;
    }
    EXPECT_EQ(partial_files(dist_.target()), Names{});
}

const std::string kChecked = "输出校验失败";
const auto kNoError = [](const ConfigJson&, const fs::path&) -> std::optional<Box> {
    return std::nullopt;
};
const std::map<std::string, bool> kAllReplaced = {
    {"first.dat", true}, {"second.dat", true}, {"docs/notes.txt", true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCheckTest,
    ::testing::Values(
        OutputCheckCase{"EveryOutputAsExpected", [](auto&, auto&, auto&) {}, kNoError,
                        kAllReplaced},
        OutputCheckCase{"PathsWrittenAnotherWay",
                        [](auto&, auto&, ConfigJson& out) {
                            // The same three outputs with a leading ./ and with a backslash as
                            // separator. They must lead to the same files as the plan does, or the
                            // check would report them as not written.
                            out = ConfigJson{{"./first.dat", out["first.dat"]},
                                             {"second.dat", out["second.dat"]},
                                             {"docs\\notes.txt", out["docs/notes.txt"]}};
                        },
                        kNoError, kAllReplaced},
        OutputCheckCase{"UnlistedOutputsAreNotChecked",
                        [](auto&, auto&, ConfigJson& out) { out.erase("second.dat"); }, kNoError,
                        kAllReplaced},
        // The source checksums cannot see a source archive that they do not list; rebuilt from
        // another version, the archive differs from the author's.
        OutputCheckCase{
            "RebuiltFromASourceNotListedInChecksums",
            [](const Distribution& d, ConfigJson& checksums, auto&) {
                checksums.erase("second.dat");
                // The archive has one entry more than the author's, and its name is taken out of
                // checksums, so verification passes. The rebuild keeps the extra entry, which is
                // why the expected actual digest is worked out from two entries.
                write_dat(d.source() / "second.dat", {{"two", "2"}, {"extra", "x"}});
            },
            [](const ConfigJson& out, const fs::path& scratch) -> std::optional<Box> {
                return Box{kChecked, "输出文件 second.dat MD5校验不匹配！\n期望: " +
                                         out["second.dat"].get<std::string>() + "\n实际: " +
                                         rebuilt_md5(scratch, {{"two", "new 2"}, {"extra", "x"}})};
            },
            {{"first.dat", true}, {"second.dat", false}, {"docs/notes.txt", false}}},
        OutputCheckCase{
            "ListedOutputNeverWritten",
            [](const Distribution& d, auto&, auto&) {
                // The patch is made again without notes.txt. An earlier docs/notes.txt does stand
                // in the output folder, but a file this run did not write does not count as its
                // output, so the check still fails and that file stays.
                d.make_patch({{"first/one", "new 1"}, {"second/two", "new 2"}});
            },
            [](const ConfigJson&, const fs::path&) -> std::optional<Box> {
                return Box{kChecked, "输出文件 docs/notes.txt 未生成！\n期望: " + md5_hex("notes")};
            },
            {{"first.dat", true}, {"second.dat", true}, {"docs/notes.txt", false}}},
        OutputCheckCase{"DigestThatIsNotText",
                        [](auto&, auto&, ConfigJson& out) { out["first.dat"] = 12; },
                        [](const ConfigJson&, const fs::path& scratch) -> std::optional<Box> {
                            // A digest given as a number does not end the reading of the
                            // configuration. It is turned into the text 12, which matches no
                            // digest, and the box shows it so that the author can see what was
                            // listed.
                            return Box{kChecked,
                                       "输出文件 first.dat MD5校验不匹配！\n期望: 12\n实际: " +
                                           rebuilt_md5(scratch, kFirstNew)};
                        },
                        {{"first.dat", false}, {"second.dat", false}, {"docs/notes.txt", false}}}),
    [](const auto& info) { return info.param.label; });

// With every output listed and right, the bar moves exactly as it does without the check.
TEST_F(ApplyPatchTest, CheckedOutputsShowTheSameProgress) {
    write_dat(dist_.source() / "data.dat", kDataEntries);
    dist_.make_patch({{"data/b.txt", "new B"}, {"notes.txt", "notes"}});
    ConfigJson config =
        ConfigJson::parse(R"({"output_structure": {"data.dat": "", "notes.txt": "docs"}})");
    const RecordingReporter unchecked = run(config);
    // The digests come from the output of the unchecked run, so the second run is certain to pass
    // its checks if it writes the same bytes.
    config["output_checksums"] = {{"data.dat", md5_hex(read_file(dist_.target() / "data.dat"))},
                                  {"docs/notes.txt", md5_hex("notes")}};
    // The second run has to start from the same state as the first, without an earlier output that
    // it would have to replace.
    fs::remove_all(dist_.target());

    const RecordingReporter checked = run(config);

    EXPECT_EQ(checked.errors().size(), 0u) << checked.errors().front().second;
    // Both sequences are compared call by call, so the check may neither add a step of its own nor
    // delay one past the next.
    expect_progress(checked.progress(), unchecked.progress());
}

}  // namespace
}  // namespace patch_app::testing
