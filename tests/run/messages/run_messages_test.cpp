/*
 * Checks the texts a user reads when a run fails or succeeds. Each test builds a RunFailure from a
 * kind and its facts, then either asks failure_text and failure_advice directly or sends it
 * through report_failure to a reporter that records the calls. The message in the box and the
 * advice beside it are checked separately, because extra facts may change the advice but must
 * leave the established messages as they are. Success goes through report_success, with reporters
 * that understand more or fewer notes.
 */
#include "run/messages/run_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/messages/system_reason.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

// Stands for a failure after which no status is set. An empty text can serve as the mark because
// none of the rows expects an empty status.
constexpr const char* kNoStatus = "";

// One row of the tables: the failure's kind, its facts, and what the user should then see.
struct TextCase {
    FailureKind kind;
    RunFailure facts;  // kind set from the row
    const char* title;
    std::string message;
    const char* status;  // what the status reads after the box; kNoStatus: left as it was
};

// Leaves the kind to the caller. The detail comes before the two digests, so rows that have
// digests but no detail pass {} in its place.
RunFailure facts(std::string file, std::string detail = {}, std::string expected = {},
                 std::string actual = {}) {
    RunFailure failure;
    failure.file = std::move(file);
    failure.detail = std::move(detail);
    failure.expected_md5 = std::move(expected);
    failure.actual_md5 = std::move(actual);
    return failure;
}

// Adds the path and the error code of a failed system call. The path may differ from the file: the
// file is the plan's name for it, such as a.txt, and the path is where the call failed, such as
// /out/docs.
RunFailure system_facts(std::string file, std::string path, std::errc error, std::string detail) {
    RunFailure failure = facts(std::move(file), std::move(detail));
    failure.path = std::move(path);
    failure.error = std::make_error_code(error);
    return failure;
}

// A shortfall lists the temporary folder, the output folder, the bytes needed and the bytes
// available. An empty folder name means that side is not concerned, and both names together mean
// one disk is short for the two of them.
RunFailure shortfalls(std::vector<RoomShortfall> list) {
    RunFailure failure;
    failure.shortfalls = std::move(list);
    return failure;
}

// Every kind, with the texts the user reads; the texts that stood before the kinds existed are
// unchanged to the byte.
TEST(RunMessagesTest, EachKindShowsItsTitleMessageAndStatus) {
    // In the no_room row, sizes are cut to two decimals, not rounded: 5119 bytes are 4.999 KB and
    // show as 4.99, so the available room never looks equal to the 5.00 KB needed. Below 1024 the
    // plain number of bytes is shown, as with 1000.
    const std::vector<TextCase> cases = {
        {FailureKind::fields_empty,
         {},
         "错误",
         "请确保已选择补丁文件、源数据目录和目标输出目录！",
         kNoStatus},
        {FailureKind::password_empty, {}, "错误", "请输入解密密码！", kNoStatus},
        {FailureKind::config_unreadable, facts("patch_app_config.json", "bad JSON"), "错误",
         "补丁配置文件 patch_app_config.json "
         "已损坏，无法读取。请重新下载补丁，或向补丁作者索取完整的"
         "补丁。",
         "发生错误"},
        {FailureKind::config_missing,
         {},
         "错误",
         "找不到补丁配置文件 patch_app_config.json，无法生成 MOD。\n"
         "请把本程序放回补丁所在的文件夹（和 patch_app_config.json 在一起）后再打开。",
         "发生错误"},
        {FailureKind::nothing_planned,
         {},
         "错误",
         "补丁配置中没有要生成的文件，无法生成 MOD。\n请向补丁作者索取完整的补丁。",
         "发生错误"},
        {FailureKind::invalid_plan_path, facts("../a.txt"), "错误",
         "补丁配置中的输出路径无效: ../a.txt", "发生错误"},
        {FailureKind::duplicate_output, facts("a.dat", "A.dat"), "错误",
         "补丁配置中的输出路径无效: a.dat\n它与 A.dat 写入同一个文件。", "发生错误"},
        {FailureKind::output_is_source, facts("D:/game"), "错误",
         "输出目录不能是源数据目录，也不能包含源数据目录。\n输出目录: D:/game\n"
         "源数据目录只会被读取。请选择另一个输出目录。",
         "发生错误"},
        {FailureKind::output_inside_source, facts("D:/game/mod"), "错误",
         "输出目录不能位于源数据目录之内: D:/game/mod\n"
         "源数据目录只会被读取，在其中新建文件夹也会改变它。请选择另一个输出目录。",
         "发生错误"},
        {FailureKind::output_through_link, facts("movie", "D:/game"), "错误",
         "输出目录中的 movie "
         "不是真正的文件夹，而是通往别处的链接，它指向输出目录之外或源数据目录之内: D:/game\n"
         "为保护其他文件，补丁不会通过它写入。请删除该链接，或选择另一个输出目录。",
         "发生错误"},
        {FailureKind::unsafe_default, facts("/etc", "它是绝对路径。"), "错误",
         "补丁配置中的默认路径不能直接使用: /etc\n它是绝对路径。\n"
         "请在命令行中用相应的选项给出要使用的路径。",
         "发生错误"},
        {FailureKind::output_folder_busy, facts("D:/mod"), "错误",
         "另一次补丁应用正在向这个输出目录写入文件: D:/mod\n"
         "请等它完成后再试，或选择另一个输出目录。",
         "发生错误"},
        {FailureKind::patch_not_file, facts("/dev/zero"), "错误",
         "补丁文件一栏选中的不是文件: /dev/zero\n请选择补丁作者提供的补丁文件。", "发生错误"},
        {FailureKind::output_replaces_source, facts("data.dat", "D:/game/data.dat"), "错误",
         "输出文件 data.dat 会覆盖应用补丁时读取的文件: D:/game/data.dat\n"
         "源数据目录只会被读取。请选择另一个输出目录。",
         "发生错误"},
        {FailureKind::invalid_source_name, facts("/etc/shadow"), "错误",
         "补丁配置中的源文件名无效: /etc/shadow", "发生错误"},
        {FailureKind::source_missing, facts("data.dat"), "错误", "源文件不存在: data.dat",
         kNoStatus},
        {FailureKind::source_not_file, facts("pipe.dat"), "错误",
         "源数据目录中的 pipe.dat 不是文件（可能是同名文件夹）", kNoStatus},
        {FailureKind::source_mismatch, facts("data.dat", {}, "aa", "bb"), "校验失败",
         "源文件 data.dat MD5校验不匹配！\n期望: aa\n实际: bb", kNoStatus},
        {FailureKind::source_changed, facts("data.dat"), "错误",
         "源文件 data.dat 在应用补丁期间被修改了。\n用它生成的文件没有放入输出目录。", "发生错误"},
        {FailureKind::no_room,
         shortfalls({{"/tmp", "/out", 3 << 20, 1 << 20},
                     {"/tmp", {}, 2048, 1000},
                     {{}, "/out", 5120, 5119}}),
         "错误",
         "临时文件夹 /tmp 与输出目录 /out 所在磁盘空间不足！\n需要: 3.00 MB\n可用: 1.00 MB\n\n"
         "临时文件夹 /tmp 所在磁盘空间不足！\n需要: 2.00 KB\n可用: 1000 字节\n\n"
         "输出目录 /out 所在磁盘空间不足！\n需要: 5.00 KB\n可用: 4.99 KB\n\n"
         "请释放磁盘空间后重试。",
         "发生错误"},
        {FailureKind::decode_failed,
         {},
         "解密失败",
         "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。",
         "发生错误"},
        {FailureKind::rebuild_failed, facts("data.dat", "Not a valid PS_FS_V1 DAT file!"),
         "重打包失败", "处理 data.dat 时发生错误: Not a valid PS_FS_V1 DAT file!", kNoStatus},
        {FailureKind::output_mismatch, facts("movie/a.txt", {}, "aa", "bb"), "输出校验失败",
         "输出文件 movie/a.txt MD5校验不匹配！\n期望: aa\n实际: bb", "发生错误"},
        {FailureKind::output_missing, facts("a.txt", {}, "aa"), "输出校验失败",
         "输出文件 a.txt 未生成！\n期望: aa", "发生错误"},
    };
    // The catch-all's {error}: what failed, why and what to do, in Chinese, then the error's own
    // text on a line of its own.
    const std::string kPrefix = "应用补丁时发生错误:\n";
    // The reasons are fetched from system_reason_text instead of being spelled out, so the rows
    // below check which reason an error code leads to and not its wording.
    const std::string busy = system_reason_text(SystemReason::in_use);
    const std::string absent = system_reason_text(SystemReason::not_found);
    const std::string read_only = system_reason_text(SystemReason::read_only);
    const std::string full = system_reason_text(SystemReason::disk_full);
    const std::string denied = system_reason_text(SystemReason::access_denied);
    // These kinds share one title and one first line. The details D1 to D5 occur in none of the
    // expected messages, so the exact comparison also shows that the raw system text stays out of
    // the box.
    const std::vector<TextCase> catch_all = {
        {FailureKind::source_unreadable,
         system_facts("data.dat", "/g/data.dat", std::errc::device_or_resource_busy, "D1"),
         "未知错误", kPrefix + "无法读取源文件 data.dat。\n" + busy, "发生错误"},
        {FailureKind::patch_unreadable,
         system_facts("/p/patch.dat", "/p/patch.dat", std::errc::no_such_file_or_directory, "D2"),
         "未知错误", kPrefix + "无法读取补丁文件 /p/patch.dat。\n" + absent, "发生错误"},
        {FailureKind::unsupported_member, facts({}, "Encrypted entry is unsupported"), "未知错误",
         kPrefix + "补丁中有无法解压的文件（已加密，或使用了不支持的压缩方式）。\n"
                   "请向补丁作者反馈，并索取新的补丁。",
         "发生错误"},
        {FailureKind::damaged_member, facts({}, "Truncated input"), "未知错误",
         kPrefix + "补丁中的压缩数据已损坏，无法解压。\n"
                   "请重新下载补丁文件；如果仍然如此，请向补丁作者索取新的补丁。",
         "发生错误"},
        {FailureKind::output_folder_failed,
         system_facts("a.txt", "/out/docs", std::errc::read_only_file_system, "D3"), "未知错误",
         kPrefix + "无法创建文件夹 /out/docs。\n" + read_only, "发生错误"},
        {FailureKind::copy_failed,
         system_facts("a.txt", "/out/docs/a.txt", std::errc::no_space_on_device, "D4"), "未知错误",
         kPrefix + "无法写入输出文件 /out/docs/a.txt。\n" + full, "发生错误"},
        {FailureKind::output_not_placed,
         system_facts({}, "/out/a.txt", std::errc::permission_denied, "D5"), "未知错误",
         kPrefix + "无法把生成的文件放到 /out/a.txt。\n" + denied, "发生错误"},
        {FailureKind::unexpected, facts({}, "std::bad_alloc"), "未知错误",
         kPrefix + "发生了意外的错误。", "发生错误"},
    };
    std::vector<TextCase> all = cases;
    all.insert(all.end(), catch_all.begin(), catch_all.end());
    // A copy on purpose: the kind is written into the row's facts before they are reported.
    for (TextCase c : all) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        c.facts.kind = c.kind;
        RecordingReporter reporter;
        report_failure(reporter, c.facts);
        // Comparing the whole list means exactly one box, with nothing shown before or after it.
        EXPECT_EQ(reporter.errors(),
                  (std::vector<std::pair<std::string, std::string>>{{c.title, c.message}}));
        // Without a status the list must be empty, which differs from a list holding an empty
        // text. Wrapping kNoStatus in a string compares the characters and not the pointers.
        EXPECT_EQ(reporter.statuses(), c.status == std::string(kNoStatus)
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.status});
        // front() on an empty list would be undefined, so the test has to stop here if nothing was
        // recorded.
        ASSERT_FALSE(reporter.calls.empty());
        EXPECT_EQ(reporter.calls.front().kind, ReporterCall::Kind::error) << "box first";
    }
    // Counts the kinds from 0 to unexpected, which has to stay last in the enum. The tables hold
    // 24 and 8 rows, so its value must be 31; a new kind fails here until it gets a row. This
    // works as long as no kind has two rows.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(FailureKind::unexpected) + 1)
        << "a kind without its row";
}

// The texts the tool has shown from its first version, to the byte, whatever facts a failure now
// carries besides: what is added stands beside them, never inside.
TEST(RunMessagesTest, TheFirstTextsStayToTheByteWhateverElseAFailureCarries) {
    // Sets facts that a given kind would not normally carry, such as a disk error on an empty
    // password. If one of them found its way into an established message, the exact comparison
    // below would fail.
    const auto with_every_fact = [](FailureKind kind) {
        RunFailure failure;
        failure.kind = kind;
        failure.file = "data.dat";
        failure.expected_md5 = "e";
        failure.actual_md5 = "a";
        failure.detail = "Not a valid PS_FS_V1 DAT file!";
        failure.error = std::make_error_code(std::errc::no_space_on_device);
        failure.path = "/out/data.dat";
        failure.folder = "/games/sour";
        failure.already_patched = true;
        failure.editions = {"Steam 版", "光盘版"};
        failure.matched_as = {"voice.pak（光盘版）"};
        return failure;
    };
    const struct {
        FailureKind kind;
        const char* title;
        const char* message;
    } first_texts[] = {
        {FailureKind::fields_empty, "错误", "请确保已选择补丁文件、源数据目录和目标输出目录！"},
        {FailureKind::password_empty, "错误", "请输入解密密码！"},
        {FailureKind::source_missing, "错误", "源文件不存在: data.dat"},
        {FailureKind::source_mismatch, "校验失败",
         "源文件 data.dat MD5校验不匹配！\n期望: e\n实际: a"},
        {FailureKind::decode_failed, "解密失败",
         "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。"},
        {FailureKind::rebuild_failed, "重打包失败",
         "处理 data.dat 时发生错误: Not a valid PS_FS_V1 DAT file!"},
    };
    for (const auto& text : first_texts) {
        SCOPED_TRACE(text.message);
        // Asks for the text directly, since the order of the calls to a reporter is not the
        // subject here.
        const FailureText shown = failure_text(with_every_fact(text.kind));
        EXPECT_EQ(shown.title, text.title);
        EXPECT_EQ(shown.message, text.message);
    }
    // the catch-all keeps its title and its first line, and tells the error after it
    for (const FailureKind kind : {FailureKind::patch_unreadable, FailureKind::output_folder_failed,
                                   FailureKind::copy_failed, FailureKind::unexpected}) {
        const FailureText shown = failure_text(with_every_fact(kind));
        EXPECT_EQ(shown.title, "未知错误");
        // Just the beginning is compared, because what follows depends on the kind, the path and
        // the error code.
        EXPECT_TRUE(shown.message.starts_with("应用补丁时发生错误:\n")) << shown.message;
    }
    // and the statuses around them
    EXPECT_EQ(std::string(run_status::kVerifying), "正在校验源文件...");
    EXPECT_EQ(run_status::verifying("data.dat"), "正在校验: data.dat");
    EXPECT_EQ(std::string(run_status::kDecoding), "正在解密补丁文件...");
    EXPECT_EQ(std::string(run_status::kExtracting), "正在提取补丁文件...");
    EXPECT_EQ(run_status::processing("data.dat"), "正在处理: data.dat");
    EXPECT_EQ(std::string(run_status::kReady), "就绪");
    EXPECT_EQ(std::string(run_status::kFailed), "发生错误");
    // The success box is held to the same rule: the output folder is passed in but does not appear
    // in the message.
    RecordingReporter success;
    report_success(success, "/games/MOD");
    EXPECT_EQ(success.infos(),
              (std::vector<std::pair<std::string, std::string>>{{"成功", "补丁应用成功！"}}));
}

// A digest that differs is told apart by what the run knows: the patched file itself, or another
// version; a missing file names the folder searched.
TEST(RunMessagesTest, SourceFailuresCarryTheirVerdictBesideTheirMessage) {
    RunFailure patched = facts("data.dat", {}, "aa", "bb");
    patched.kind = FailureKind::source_mismatch;
    patched.already_patched = true;
    // Copied from the patched case and changed in one flag, so the difference in advice can come
    // from already_patched alone.
    RunFailure other = patched;
    other.already_patched = false;
    RunFailure missing = facts("data.dat");
    missing.kind = FailureKind::source_missing;
    // The folder that was searched is repeated in the advice, while the message names just the
    // file.
    missing.folder = "D:/games/sour";
    RunFailure not_file = facts("data.dat");
    not_file.kind = FailureKind::source_not_file;
    const struct {
        const char* label;
        RunFailure failure;
        std::string advice;
    } cases[] = {
        {"already patched", patched,
         "这个文件已经是打过补丁的版本，不能再打一次。\n"
         "如果要重新生成，请先换回原始文件，例如用游戏平台（如 "
         "Steam）的“验证游戏文件完整性”（修复）功能恢复；"
         "如果它就是你要的 MOD 文件，直接使用即可。"},
        {"another version", other,
         "这个文件不是补丁所对应的版本：可能游戏已更新、来自其他商店或版本，或者被其他 MOD "
         "改过。\n请用游戏平台（如 "
         "Steam）的“验证游戏文件完整性”功能恢复原始文件后重试；如果你的游戏就是另一个"
         "版本，请把上面的期望值和实际值发给补丁作者，索取适用于该版本的补丁。"},
        {"not a file", not_file,
         "源数据目录中的同名项是文件夹或其他特殊文件，而补丁需要的是原始数据文件。\n"
         "请确认选择了正确的源数据目录，或用游戏平台（如 "
         "Steam）的“验证游戏文件完整性”功能恢复原始文件。"},
        {"missing", missing,
         "在源数据目录 D:/games/sour 中没有找到这个文件，可能选错了文件夹。\n"
         "请选择游戏数据文件所在的文件夹作为源数据目录。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        NotesReporter reporter;
        report_failure(reporter, c.failure);
        // Stops the test when no note arrived, because the next lines read the first one.
        ASSERT_EQ(reporter.shown_notes.size(), 1u);
        EXPECT_EQ(reporter.shown_notes[0].advice, c.advice);
        // the message itself is the one it always was
        EXPECT_EQ(reporter.errors()[0].second, failure_text(c.failure).message);
    }
}

// Where the message says what happened but not what to do, the advice beside it does.
TEST(RunMessagesTest, TheAdviceSaysWhatToDoWhereTheMessageDoesNot) {
    // Shared by the three rows where the plan itself is wrong and the user can do nothing about
    // it.
    const std::string kAskTheAuthor = "补丁的配置文件有误，请向补丁作者索取修正后的补丁。";
    const std::string kOtherDisk = "也可以选择另一个磁盘上的输出目录。";
    // For no_room, a short output folder leads to the advice to pick another disk, even if the
    // temporary folder is short as well. If the temporary folder alone is short, another output
    // folder would not help, so the advice is to free space there. The numbers 2 and 1 are the
    // bytes needed and available.
    const struct {
        const char* label;
        FailureKind kind;
        RunFailure facts;
        std::string advice;
    } cases[] = {
        {"output short", FailureKind::no_room, shortfalls({{{}, "/out", 2, 1}}), kOtherDisk},
        {"both short", FailureKind::no_room, shortfalls({{"/tmp", "/out", 2, 1}}), kOtherDisk},
        {"temporary folder short", FailureKind::no_room, shortfalls({{"/tmp", {}, 2, 1}}),
         "临时文件夹由系统指定，通常在系统盘上：请在那个磁盘上腾出空间，例如清空回收站。"},
        {"output never written", FailureKind::output_missing, facts("a.txt", {}, "aa"),
         "通常是补丁中缺少这个文件，也就是补丁不完整。请重新下载补丁；如果仍然如此，请向补丁作者"
         "索取完整的补丁。"},
        {"output differs", FailureKind::output_mismatch, facts("a.txt", {}, "aa", "bb"),
         "生成的文件与补丁作者做出的不一致，通常是某个源文件的版本不同。请用游戏平台（如 Steam）的"
         "“验证游戏文件完整性”功能恢复原始文件后重试；如果仍然如此，请把详细信息发给补丁作者。"},
        {"wrong password",
         FailureKind::decode_failed,
         {},
         "请检查密码：注意大小写和空格，最好从发布页复制粘贴。如果密码无误，请重新下载补丁"
         "文件。"},
        {"pasted password with a space at an end", FailureKind::decode_failed,
         [] {
             // The hint about spaces is put in front of the usual password advice and does not
             // replace it.
             RunFailure failure;
             failure.password_edge_space = true;
             return failure;
         }(),
         "密码的开头或末尾有空格，请删除这些空格后重试。请检查密码：注意大小写和空格，最好从发布页"
         "复制粘贴。如果密码无误，请重新下载补丁文件。"},
        {"source folder one level too high", FailureKind::output_inside_source,
         [] {
             // With a folder given, the advice names it as the one to choose; the next row leaves
             // it empty and gets a general description instead.
             RunFailure failure;
             failure.folder = "D:/Games/Game/data";
             return failure;
         }(),
         "也可能是源数据目录选得太高了：补丁需要的文件都在 D:/Games/Game/data "
         "中，请把源数据目录改为"
         "这个文件夹。"},
        {"output inside the source",
         FailureKind::output_inside_source,
         {},
         "也可能是源数据目录选得太高了（例如选成了游戏文件夹的上一级）：请把源数据目录改为存放游戏"
         "数据"
         "文件的那个文件夹。"},
        {"source written meanwhile", FailureKind::source_changed, facts("data.dat"),
         "有其他程序（例如游戏本身、更新程序或同步工具）在补丁读取这个文件时写入了它。\n"
         "请关闭这些程序，然后重试。"},
        {"plan path", FailureKind::invalid_plan_path, facts("../a.txt"), kAskTheAuthor},
        {"two entries", FailureKind::duplicate_output, facts("a.txt", "A.txt"), kAskTheAuthor},
        {"source name", FailureKind::invalid_source_name, facts("/etc/x"), kAskTheAuthor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The row is const, so the kind is set on a copy.
        RunFailure failure = c.facts;
        failure.kind = c.kind;
        EXPECT_EQ(failure_advice(failure), c.advice);
    }
}

// What failed is named as far as it is known; a code that tells nothing leaves out the reason.
TEST(RunMessagesTest, TheCatchAllNamesWhatFailedAsFarAsItIsKnown) {
    // The rows step through what may be known: neither file nor path, a file name alone, a path,
    // and an error code alone. The code is_a_directory adds no reason to the message, while
    // no_space_on_device adds the disk-full text on a line of its own. The detail "D" never
    // appears.
    const struct {
        FailureKind kind;
        RunFailure facts;
        std::string error;
    } cases[] = {
        {FailureKind::output_not_placed, facts({}, "D"), "无法把生成的文件放入输出目录。"},
        {FailureKind::copy_failed, facts("a.txt", "D"), "无法写入输出文件 a.txt。"},
        {FailureKind::unexpected, system_facts({}, "/tmp/w/x", std::errc::is_a_directory, "D"),
         "处理 /tmp/w/x 时发生了意外的错误。"},
        {FailureKind::unexpected, system_facts({}, {}, std::errc::no_space_on_device, {}),
         "发生了意外的错误。\n" + system_reason_text(SystemReason::disk_full)},
    };
    for (const auto& c : cases) {
        RunFailure failure = c.facts;
        failure.kind = c.kind;
        EXPECT_EQ(failure_text(failure).message, "应用补丁时发生错误:\n" + c.error);
    }
}

// A rebuild's message is the engine's, as it always was; the reason and what to do stand
// beside it.
TEST(RunMessagesTest, ARebuildsReasonStandsBesideItsMessage) {
    // Here the engine's text does belong in the message, unlike in the catch-all kinds, so it is
    // repeated word for word, including the path of the partial file.
    RunFailure full =
        system_facts("data.dat", "/out/.data.dat.partial", std::errc::no_space_on_device,
                     "Cannot write '/out/.data.dat.partial': No space left");
    full.kind = FailureKind::rebuild_failed;
    // No error code is set, so there is no system reason to give, and the advice turns to the
    // source file instead.
    RunFailure format = facts("data.dat", "Not a valid PS_FS_V1 DAT file!");
    format.kind = FailureKind::rebuild_failed;
    EXPECT_EQ(failure_text(full).message,
              "处理 data.dat 时发生错误: Cannot write '/out/.data.dat.partial': No space left");
    // With a known code the advice is the system reason alone, without the hint about restoring
    // the original file.
    EXPECT_EQ(failure_advice(full), system_reason_text(SystemReason::disk_full));
    EXPECT_EQ(
        failure_advice(format),
        "请确认源数据目录中的 data.dat 是原始文件：可以用游戏平台（如 Steam）的"
        "“验证游戏文件完整性”功能恢复，然后重试；如果仍然失败，请把这条错误信息发给补丁作者。");
}

// A reporter that knows no notes sees the box it always saw; one that does is told where the
// files went.
TEST(RunMessagesTest, SuccessShowsItsBoxThenReady) {
    RecordingReporter reporter;
    report_success(reporter, "/games/MOD 输出");
    EXPECT_EQ(reporter.infos(),
              (std::vector<std::pair<std::string, std::string>>{{"成功", "补丁应用成功！"}}));
    // Exactly one status, so the run ends at ready and nothing is left over from an earlier step.
    EXPECT_EQ(reporter.statuses(), std::vector<std::string>{"就绪"});

    // Overrides the form of the call that carries one note. It has to pass the title and message
    // on to show_info, or infos() would stay empty and the comparison with the plain reporter
    // would fail.
    class NoteReporter : public RecordingReporter {
      public:
        void show_success(const std::string& title, const std::string& message,
                          const std::string& note) override {
            show_info(title, message);
            notes.push_back(note);
        }
        std::vector<std::string> notes;
    } noting;
    report_success(noting, "/games/MOD 输出");
    EXPECT_EQ(noting.infos(), reporter.infos());
    // The place of the files is given in the note, while the message in the box is the same for
    // both reporters.
    EXPECT_EQ(noting.notes, std::vector<std::string>{"生成的文件已保存到: /games/MOD 输出"});
}

// One that knows every note is told what to do next and which folder to open; without a folder
// there is nothing to say.
TEST(RunMessagesTest, SuccessTellsTheNextStepAndTheFolderToOpen) {
    // This local class hides the NotesReporter used in the tests above; it records the notes of a
    // success, not those of a failure.
    class NotesReporter : public RecordingReporter {
      public:
        // Takes the notes as one structure, with the place of the files, the next step and the
        // folder to open kept apart.
        void show_success_notes(const std::string& title, const std::string& message,
                                const SuccessNotes& shown) override {
            show_info(title, message);
            notes.push_back(shown);
        }
        std::vector<SuccessNotes> notes;
    } reporter;
    report_success(reporter, "/games/MOD 输出");
    // An empty folder still brings the box and a call with notes, but their three texts are empty.
    report_success(reporter, "");
    EXPECT_EQ(reporter.infos(), (std::vector<std::pair<std::string, std::string>>{
                                    {"成功", "补丁应用成功！"}, {"成功", "补丁应用成功！"}}));
    // Two reports must have given two sets of notes before they are read by index.
    ASSERT_EQ(reporter.notes.size(), 2u);
    EXPECT_EQ(reporter.notes[0].saved_to, "生成的文件已保存到: /games/MOD 输出");
    EXPECT_EQ(reporter.notes[0].next_step,
              "下一步：先备份游戏原来的文件，再把这些文件复制到游戏数据文件夹，覆盖同名文件。");
    // The bare path without the sentence around it, so that it can be used for opening the folder.
    EXPECT_EQ(reporter.notes[0].output_folder, "/games/MOD 输出");
    EXPECT_EQ(reporter.notes[1].saved_to, "");
    // The next step speaks of "these files", so it is left out too when no folder is known.
    EXPECT_EQ(reporter.notes[1].next_step, "");
    EXPECT_EQ(reporter.notes[1].output_folder, "");
}

}  // namespace
}  // namespace patch_app::testing
