/*
 * Runs the program's terminal mode and checks its exit status, the lines it prints and the files
 * it leaves. The fixture lays out a working distribution with a real encoded patch and makes its
 * app folder the current one; run() then feeds arguments, input and a scripted prompt to
 * run_terminal_mode through a TerminalIo and collects the result as an Outcome. Tests that need
 * finer control build their own TerminalIo and put their own functions in place of the run or the
 * source search. Where PATCH_APP_PROGRAM is defined, the last fixture starts the program itself
 * through the shell, over the same distribution.
 */
#include "terminal/terminal_mode.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ios>
#include <istream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "run/config/source_search.hpp"
#include "run/run_test_support.hpp"
#include "terminal/terminal_options.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace patch_app::testing {
namespace {

// The space and the multi-byte characters are part of the password, so a reader that trims, splits
// or re-encodes the line makes decryption fail.
constexpr const char* kPassword = "补丁 密码 2024";

// What one call of run() left behind. The status starts at -1, so a value that was never set is
// not taken for success, and prompts counts the calls of the hidden prompt, which lets a test
// prove that the password was not asked for.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    int prompts = 0;
};

// Which standard streams are a terminal, and what the hidden prompt reads.
struct Terminal {
    bool in;
    bool out;
    // An empty optional means that input ended at the prompt, which is different from an empty
    // line typed there.
    std::optional<std::string> typed;
};
// With no terminal on either side a run has to get its password through --password-file. The
// prompt would return nothing if it were called.
const Terminal kNoTerminal{false, false, std::nullopt};

// A distribution as a patch author ships it, with Chinese names and spaces in every path:
// "补丁 目录/app" holds the configuration and the patch, "补丁 目录/源 数据" the user's data,
// and the configuration's default output folder is "../MOD 输出".
class TerminalModeTest : public RunFolderTest {
  protected:
    // The order matters: the zip must exist before it is encoded, and the app folder before
    // patch.dat is written into it and before it becomes the current folder. Relative paths given
    // to a run are then looked up from app_dir().
    void SetUp() override {
        RunFolderTest::SetUp();
        write_file(source_dir() / "data.bin", "abc");
        write_zip(path("plain.zip"), {{"notes.txt", "汉化说明"}});
        fs::create_directories(app_dir());
        encode_patch(path("plain.zip"), app_dir() / "patch.dat", kPassword);
        configure(R"("default_source_dir": "../源 数据", "default_target_dir": "../MOD 输出")");
        saved_dir_ = fs::current_path();
        fs::current_path(app_dir());
    }

    void TearDown() override {
        // Steps out of the test's tree before the base class's TearDown, because Windows does not
        // delete a folder that is a process's current one.
        fs::current_path(saved_dir_);
        RunFolderTest::TearDown();
    }

    // The distribution's configuration with the given defaults, as JSON members; it lists its
    // output's digest, as patch_maker writes it, so that a run over an earlier one's output
    // leaves it.
    void configure(const std::string& defaults) const {
        // The defaults are spliced into the JSON as they are, between two other members. They must
        // be complete members without a comma at the end, and backslashes in them must already be
        // escaped. Each call replaces the whole file, so nothing of an earlier configuration
        // stays.
        write_file(app_dir() / "patch_app_config.json", R"({
            "patch_title": "测试补丁 v1", )" + defaults + R"(,
            "checksums": {"data.bin": ")" + md5_hex("abc") + R"("},
            "output_structure": {"notes.txt": "文档"},
            "output_checksums": {"文档/notes.txt": ")" + md5_hex("汉化说明") +
                                                            R"("}
        })");
    }

    // Paths from UTF-8 text: on Windows a narrow string would go through the ANSI code page.
    fs::path path(const std::string& relative) const { return root_ / path_from_utf8(relative); }

    fs::path app_dir() const { return path("补丁 目录/app"); }
    fs::path source_dir() const { return path("补丁 目录/源 数据"); }
    // The path is made of default_target_dir, the folder that output_structure gives for
    // notes.txt, and the file's own name.
    fs::path default_output() const { return path("补丁 目录/MOD 输出/文档/notes.txt"); }

    static Outcome run(const std::vector<std::string>& arguments, const std::string& input = "",
                       const Terminal& terminal = kNoTerminal, std::stop_token stop = {}) {
        // The named stream selects the other overload, which does the work. A caller that wants to
        // know how much input was read passes its own stream there instead, as this one is gone on
        // return.
        std::istringstream in(input);
        return run(arguments, in, terminal, std::move(stop));
    }

    static Outcome run(const std::vector<std::string>& arguments, std::istream& in,
                       const Terminal& terminal = kNoTerminal, std::stop_token stop = {}) {
        std::ostringstream out;
        std::ostringstream err;
        Outcome outcome;
        // The members are filled by position: the three streams, whether input and output are
        // terminals, the hidden prompt, and the stop token. The prompt captures outcome and
        // terminal by reference, which holds because io does not outlive this call.
        TerminalIo io{in,
                      out,
                      err,
                      terminal.in,
                      terminal.out,
                      [&] {
                          ++outcome.prompts;
                          return terminal.typed;
                      },
                      std::move(stop)};
        // The texts are taken from the streams only after the run has returned, so they hold all
        // that it printed there.
        outcome.status = run_terminal_mode(arguments, io);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

  private:
    fs::path saved_dir_;
};

// Each of the lines appears in the text, in this order, as whole lines.
::testing::AssertionResult has_lines_in_order(const std::string& text,
                                              const std::vector<std::string>& lines) {
    // Offset from which the next line is searched. It only moves forward, which is what enforces
    // the order and makes a line that is expected twice appear twice.
    std::size_t from = 0;
    for (const std::string& line : lines) {
        std::size_t at = from;
        for (;;) {
            at = text.find(line, at);
            if (at == std::string::npos) {
                return ::testing::AssertionFailure()
                       << "no line \"" << line << "\" after offset " << from << " in:\n"
                       << text;
            }
            // A carriage return counts as a line start because on a terminal a status is written
            // after one, over the wiped progress bar. The end of a line must be a line feed or the
            // end of the text.
            const bool starts_line = at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
            const std::size_t end = at + line.size();
            if (starts_line && (end == text.size() || text[end] == '\n')) {
                break;
            }
            // The text was found inside a longer line, so the search goes on one byte further.
            // With "ab" in "xab\nab\n", the hit at 1 is refused because 'x' stands before it, and
            // the hit at 4 is taken because it follows a line feed and ends at one.
            ++at;
        }
        // Leaves the offset on the line feed that ends the match, so the line directly below can
        // still match at its start.
        from = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(TerminalModeTest, PlainOutputRunsTheWindowsRunWithTheConfiguredDefaults) {
    // The "-" takes the password from standard input, where the line feed ends it and is not part
    // of it.
    const Outcome outcome = run({"--apply", "--password-file", "-"}, std::string(kPassword) + "\n");

    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
    EXPECT_EQ(read_file(default_output()), "汉化说明");
    EXPECT_TRUE(has_lines_in_order(
        outcome.out,
        {"测试补丁 v1", "补丁文件: patch.dat", "源数据目录: ../源 数据", "MOD输出目录: ../MOD 输出",
         "正在校验源文件...", "正在校验: data.bin", "进度: 20%", "正在解密补丁文件...", "进度: 50%",
         "正在提取补丁文件...", "正在处理: notes.txt", "进度: 100%", "就绪",
         "【成功】补丁应用成功！",
         "生成的文件已保存到: " + path_to_utf8(path("补丁 目录/MOD 输出").make_preferred()),
         "下一步：先备份游戏原来的文件，再把这些文件复制到游戏数据文件夹，覆盖同名文件。"}));
    // The carriage return is used to redraw the bar, and with no terminal there is no bar:
    // progress comes as lines of its own, which keeps redirected output readable.
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
    EXPECT_EQ(outcome.err, "");
    // A password given through --password-file must not lead to a prompt as well.
    EXPECT_EQ(outcome.prompts, 0);
    EXPECT_TRUE(list_tree(temp_location()).empty()) << "the run's workspace is left behind";
}

// A patch of two named editions: the run says which one the sources are once they are verified.
TEST_F(TerminalModeTest, TheMatchedEditionIsPrintedAfterVerification) {
    // The digests stand in the order of the editions. The one of "abc", the content of data.bin,
    // is second in the list, so the edition to be named is the second, 光盘版.
    write_file(app_dir() / "patch_app_config.json",
               R"({"default_source_dir": "../源 数据", "default_target_dir": "../MOD 输出",
                   "editions": ["Steam 版", "光盘版"],
                   "checksums": {"data.bin": [")" +
                   md5_hex("another edition") + R"(", ")" + md5_hex("abc") + R"("]},
                   "output_structure": {"notes.txt": "文档"}})");
    const Outcome outcome = run({"--apply", "--password-file", "-"}, std::string(kPassword) + "\n");

    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
    EXPECT_TRUE(
        has_lines_in_order(outcome.out, {"正在校验: data.bin", "源文件校验通过，版本: 光盘版",
                                         "正在解密补丁文件...", "【成功】补丁应用成功！"}));
}

TEST_F(TerminalModeTest, AnInterruptedRunStopsCleanlyAndFails) {
    // The stop is requested before the run begins, so the result does not depend on timing: the
    // title is still printed, and then the run ends without an output.
    std::stop_source interrupt;
    interrupt.request_stop();  // as Ctrl+C does during the run
    const Outcome outcome = run({"--apply", "--password-file", "-"}, std::string(kPassword) + "\n",
                                kNoTerminal, interrupt.get_token());

    // A stopped run shares its exit status with a failed one, so a script cannot mistake it for
    // success.
    EXPECT_EQ(outcome.status, kExitRunFailed);
    EXPECT_TRUE(has_lines_in_order(outcome.out, {"测试补丁 v1", "已停止"}));
    EXPECT_FALSE(fs::exists(default_output()));
    EXPECT_TRUE(list_tree(temp_location()).empty()) << "the run's workspace is left behind";
}

TEST_F(TerminalModeTest, OnATerminalStatusLinesStandAboveAProgressBar) {
    const Outcome outcome =
        run({"--apply", "--password-file", "-"}, kPassword, {false, true, std::nullopt});

    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
    // On a terminal the bar carries the percentage, so the separate progress lines must be gone.
    EXPECT_EQ(outcome.out.find("进度:"), std::string::npos);
    // Each status replaces the bar's line and the bar is drawn again below it.
    const std::string blank_bar = "\r" + std::string(47, ' ') + "\r";
    // The bar is 47 columns wide: two brackets, 40 cells and a percentage padded to five
    // characters. That many spaces between two carriage returns wipe it fully, and a shorter
    // status leaves no remains of it. At 20% the bar has 8 of its 40 cells filled.
    EXPECT_NE(
        outcome.out.find(blank_bar +
                         "正在解密补丁文件...\n[########--------------------------------]  20%"),
        std::string::npos)
        << outcome.out;
    // The last bar is closed with a line feed, so the success message starts on a line of its own
    // and does not overwrite it.
    EXPECT_NE(outcome.out.find(blank_bar + "就绪\n[########################################] 100%\n"
                                           "【成功】补丁应用成功！\n"),
              std::string::npos)
        << outcome.out;
}

TEST_F(TerminalModeTest, ArgumentsOverrideTheDefaults) {
    // The original source folder stays as it is and would also verify, so it is the output's place
    // and the patch's removal below that show the options at work.
    fs::copy(source_dir(), path("另一个 源"), fs::copy_options::recursive);
    fs::copy_file(app_dir() / "patch.dat", path("别处 的 补丁.dat"));
    // With the default patch gone, the run can succeed only by reading the file named with
    // --patch.
    fs::remove(app_dir() / "patch.dat");
    write_file(path("密码 文件.txt"), std::string(kPassword) + "\r\n");

    // Both spellings are mixed on purpose of coverage: "--name=value" as one argument and "--name
    // value" as two. The values contain spaces and Chinese characters in either form.
    const Outcome outcome =
        run({"--apply", "--password-file=" + path_to_utf8(path("密码 文件.txt")), "--patch",
             path_to_utf8(path("别处 的 补丁.dat")), "--source=" + path_to_utf8(path("另一个 源")),
             "--target", path_to_utf8(path("输出 2"))});

    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
    EXPECT_EQ(read_file(path("输出 2/文档/notes.txt")), "汉化说明");
    EXPECT_FALSE(fs::exists(default_output()));
}

TEST_F(TerminalModeTest, ThePasswordIsTheFileFirstLineAsPatchMakerReadsIt) {
    const std::string password = kPassword;
    // Only the line end and a leading byte-order mark are taken off. Spaces at either end belong
    // to the password, so those two cases decode with a different one and must fail.
    const struct {
        const char* name;
        std::string bytes;
        bool applies;
    } cases[] = {
        {"line feed", password + "\n", true},
        {"carriage return and line feed", password + "\r\n", true},
        {"no line end", password, true},
        {"two line ends", password + "\n\n", true},
        {"a second line", password + "\r\nnotes", true},
        {"a trailing space", password + " \n", false},
        {"a leading space", " " + password, false},
        {"a byte-order mark", "\xEF\xBB\xBF" + password + "\n", true},
    };
    // The first success leaves its output in place. The configuration lists that file's digest, so
    // the later cases find a right output and are not refused because of it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("password.txt"), c.bytes);
        const Outcome from_file =
            run({"--apply", "--password-file", path_to_utf8(path("password.txt"))});
        // The same bytes go in by both ways, so the file and standard input must follow the same
        // rules for the first line.
        const Outcome from_input = run({"--apply", "--password-file", "-"}, c.bytes);
        for (const Outcome& outcome : {from_file, from_input}) {
            if (c.applies) {
                EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
            } else {
                // A password with an extra space is a valid argument that does not decrypt, so it
                // ends as a failed run and not as wrong usage.
                EXPECT_EQ(outcome.status, kExitRunFailed);
                EXPECT_TRUE(outcome.err.starts_with(
                    "【解密失败】补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。\n"))
                    << outcome.err;
            }
        }
    }
}

#ifndef _WIN32
// A shell hands a password over as a pipe ("--password-file <(pass show game)"): unlike the
// distribution's files, the password file may be one.
TEST_F(TerminalModeTest, APasswordFileThatIsAPipeIsRead) {
    ASSERT_EQ(::mkfifo(path("password.pipe").c_str(), 0600), 0);
    // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs a
    // thread of its own. Writing before the run on this thread would wait forever.
    std::thread writer([&] { write_file(path("password.pipe"), std::string(kPassword) + "\n"); });
    const Outcome outcome =
        run({"--apply", "--password-file", path_to_utf8(path("password.pipe"))});
    // The writer captures this test by reference and a joinable std::thread must not be destroyed,
    // so it is joined before any check.
    writer.join();
    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
}
#endif

// Standard input may go on long after the line, or never end; a password file may be huge.
TEST_F(TerminalModeTest, OnlyTheFirstLineIsReadAndOnlyUpToAPasswordsSize) {
    // 16 MiB without a line end, far more than a password may have, so that reading to the end
    // would show in the stream's position.
    const std::string after = std::string(16 << 20, 'x');
    std::istringstream line_then_more(std::string(kPassword) + "\n" + after);
    const Outcome first_line = run({"--apply", "--password-file", "-"}, line_then_more);
    EXPECT_EQ(first_line.status, kExitSuccess) << first_line.err;
    // The position is just behind the line feed: the password's bytes plus one. Anything after the
    // line is left in the stream for whoever reads it next.
    EXPECT_EQ(static_cast<std::streamoff>(line_then_more.tellg()),
              static_cast<std::streamoff>(std::string(kPassword).size() + 1));

    std::istringstream no_line_end(after);
    const Outcome endless = run({"--apply", "--password-file", "-"}, no_line_end);
    EXPECT_EQ(endless.status, kExitUsage);
    EXPECT_TRUE(endless.err.starts_with("patch_app: 标准输入的第一行超过 64 KiB，无法作为密码\n"))
        << endless.err;
    // The limit is 65536 bytes for the password itself. A byte-order mark of three bytes and a
    // line end of two may come on top, so a few bytes more may be read to decide, but not the rest
    // of the 16 MiB.
    EXPECT_LE(static_cast<std::streamoff>(no_line_end.tellg()), 65536 + 8);

    // Exactly at the limit. Such a line is accepted and then fails to decrypt, so kExitRunFailed
    // shows that it was taken, while kExitUsage shows that it was refused for its length. With a
    // byte-order mark and CR LF the file has 3 + 65536 + 2 = 65541 bytes and is still accepted,
    // since those five do not count.
    const std::string longest(65536, 'p');
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        // taken as the password, a wrong one
        {"the longest password", longest + "\n", kExitRunFailed},
        {"the longest with a byte-order mark and CR LF", "\xEF\xBB\xBF" + longest + "\r\n",
         kExitRunFailed},
        {"a byte longer", longest + "p\n", kExitUsage},
        {"a byte longer without a line end", longest + "p", kExitUsage},
        {"a huge file", after, kExitUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("password.txt"), c.bytes);
        const std::string name = path_to_utf8(path("password.txt"));
        const Outcome from_file = run({"--apply", "--password-file", name});
        const Outcome from_input = run({"--apply", "--password-file", "-"}, c.bytes);
        EXPECT_EQ(from_file.status, c.status) << from_file.err;
        EXPECT_EQ(from_input.status, c.status) << from_input.err;
        // The message differs with the origin: a file is named, so that the user knows which one
        // is meant, while standard input has no name to show.
        if (c.status == kExitUsage) {
            EXPECT_TRUE(from_file.err.starts_with(
                "patch_app: 密码文件的第一行超过 64 KiB，无法作为密码: " + name + "\n"))
                << from_file.err;
            EXPECT_TRUE(from_input.err.starts_with("patch_app: 标准输入的第一行超过 64 KiB"))
                << from_input.err;
        }
    }
}

TEST_F(TerminalModeTest, WithoutAPasswordFileAsksOnTheTerminalWithoutEcho) {
    // Only the input is a terminal here. That is enough for the prompt, so the output may be
    // redirected to a file.
    const Outcome typed = run({"--apply"}, "", {true, false, kPassword});
    EXPECT_EQ(typed.status, kExitSuccess) << typed.out << typed.err;
    EXPECT_EQ(typed.prompts, 1);
    // The prompt goes to standard error and is all that appears there. It stays out of redirected
    // output, and the typed password is not repeated.
    EXPECT_EQ(typed.err, "解密密码: ");
    EXPECT_EQ(read_file(default_output()), "汉化说明");

    // Input ended at the prompt: the run refuses the empty password as the window does.
    const Outcome ended = run({"--apply"}, "", {true, false, std::nullopt});
    // Input that ends at the prompt is not wrong usage: the run starts with an empty password and
    // refuses it. The message follows the prompt directly, with no line break between them.
    EXPECT_EQ(ended.status, kExitRunFailed);
    EXPECT_TRUE(ended.err.starts_with("解密密码: 【错误】请输入解密密码！\n")) << ended.err;
}

TEST_F(TerminalModeTest, EachFailureHasItsExitStatus) {
    write_file(path("wrong.txt"), "not the password\n");
    // The content is as long as the right "abc", so only the digest can tell the two apart.
    write_file(path("other sour/data.bin"), "abd");
    const std::string wrong = path_to_utf8(path("wrong.txt"));
    const std::string right = path_to_utf8(path("right.txt"));
    write_file(path("right.txt"), kPassword);
    // Only the start of standard error is compared, since usage errors go on with a hint and
    // failed runs with advice and details. The cases fall into two groups: arguments that cannot
    // be understood or a password that cannot be read give kExitUsage, and a run that began and
    // failed gives kExitRunFailed.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string err_start;
    } cases[] = {
        {"unknown option", {"--apply", "--bogus"}, kExitUsage, "patch_app: 未知的参数: --bogus\n"},
        {"a stray argument",
         {"--apply", "patch.dat"},
         kExitUsage,
         "patch_app: 未知的参数: patch.dat\n"},
        {"missing value",
         {"--apply", "--password-file", right, "--patch"},
         kExitUsage,
         "patch_app: --patch 缺少值\n"},
        {"value taken for an option",
         {"--apply", "--source", "--target", "x"},
         kExitUsage,
         "patch_app: --source 缺少值\n"},
        {"empty password file name",
         {"--apply", "--password-file="},
         kExitUsage,
         "patch_app: --password-file 的值不能为空\n"},
        {"no --apply", {"--password-file", right}, kExitUsage, "patch_app: 缺少 --apply"},
        {"password on the command line",
         {"--apply", "--password", kPassword},
         kExitUsage,
         "patch_app: 密码不能写在命令行上"},
        {"password joined on the command line",
         {"--apply", "--password=x"},
         kExitUsage,
         "patch_app: 密码不能写在命令行上"},
        {"no --password-file and no terminal",
         {"--apply"},
         kExitUsage,
         "patch_app: 没有给出 --password-file，而标准输入不是终端"},
        {"password file missing",
         {"--apply", "--password-file", right + ".missing"},
         kExitUsage,
         "patch_app: 无法读取密码文件: "},
        {"password file is a folder",
         {"--apply", "--password-file", path_to_utf8(path("tmp"))},
         kExitUsage,
         "patch_app: 无法读取密码文件: "},
        {"wrong password", {"--apply", "--password-file", wrong}, kExitRunFailed, "【解密失败】"},
        {"source file missing",
         {"--apply", "--password-file", right, "--source", path_to_utf8(path("nowhere"))},
         kExitRunFailed,
         "【错误】源文件不存在: data.bin\n"},
        {"source file of another version",
         {"--apply", "--password-file", right, "--source", path_to_utf8(path("other sour"))},
         kExitRunFailed,
         "【校验失败】源文件 data.bin MD5校验不匹配！\n期望: "},
        {"empty field",
         {"--apply", "--password-file", right, "--target="},
         kExitRunFailed,
         "【错误】请确保已选择补丁文件、源数据目录和目标输出目录！\n"},
        {"patch file missing",
         {"--apply", "--password-file", right, "--patch", path_to_utf8(path("none.dat"))},
         kExitRunFailed,
         "【未知错误】应用补丁时发生错误:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard input holds the right password in every case. A run that read it without being
        // told to by "--password-file -" would get further than it should, so the case without
        // that option and without a terminal must still be refused.
        const Outcome outcome = run(c.arguments, kPassword);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(outcome.err.starts_with(c.err_start)) << outcome.err;
        // Wrong usage is found before anything is printed to standard output, so a script that
        // captures it gets nothing, and the error points to the help.
        if (c.status == kExitUsage) {
            EXPECT_EQ(outcome.out, "");
            EXPECT_NE(outcome.err.find("patch_app --help"), std::string::npos) << outcome.err;
        }
        // None of the failures may leave an output in the default folder.
        EXPECT_FALSE(fs::exists(path("补丁 目录/MOD 输出/文档/notes.txt")));
    }
}

// A file of the user's where an output goes is named, and the run ends with 1 before any output
// takes its place; --overwrite replaces it. A right output from an earlier run is left alone.
TEST_F(TerminalModeTest, TheUsersFilesAreKeptWithExitOneUnlessOverwriteIsGiven) {
    // The digest under output_checksums is what tells a right output of an earlier run from a file
    // of the user's that has the same name.
    write_file(app_dir() / "patch_app_config.json", R"({
        "default_source_dir": "../源 数据", "default_target_dir": "../MOD 输出",
        "checksums": {"data.bin": ")" + md5_hex("abc") + R"("},
        "output_structure": {"notes.txt": "文档"},
        "output_checksums": {"文档/notes.txt": ")" + md5_hex("汉化说明") +
                                                        R"("}
    })");
    // The user's file has the name and place of the patch's output but another content, so its
    // digest does not match the listed one.
    write_file(default_output(), "我的笔记");
    const std::string folder = path_to_utf8(path("补丁 目录/MOD 输出").make_preferred());

    const Outcome refused = run({"--apply", "--password-file", "-"}, kPassword);

    EXPECT_EQ(refused.status, kExitRunFailed) << refused.out << refused.err;
    EXPECT_EQ(read_file(default_output()), "我的笔记");
    // The listing has to be exactly the user's folder and file, so a refused run leaves no partial
    // or temporary file beside them either.
    EXPECT_EQ(list_tree(path("补丁 目录/MOD 输出")),
              (std::vector<std::string>{"文档/", "文档/notes.txt"}));
    EXPECT_TRUE(has_lines_in_order(
        refused.err,
        {"输出目录中已有 1 个与输出同名的文件，它们不是本补丁生成的，生成 MOD 会替换它们：",
         "  文档/notes.txt", "输出目录: " + folder,
         "没有替换任何文件。确定要替换时，请加上 --overwrite 再运行。"}));
    // The conflict is reported once the sources are verified. The next check shows that decryption
    // has not begun by then, so a refusal costs the user no long wait.
    EXPECT_TRUE(has_lines_in_order(refused.out,
                                   {"正在校验: data.bin", "已取消：输出目录中的文件都没有改动"}));
    EXPECT_EQ(refused.out.find("正在解密补丁文件"), std::string::npos) << refused.out;
    // The run's message boxes are printed with their title in these brackets. A kept file is the
    // user's own choice to make, so it is told as plain lines.
    EXPECT_EQ(refused.out.find("【"), std::string::npos) << "no box for a kept file";

    const Outcome replaced = run({"--apply", "--overwrite", "--password-file", "-"}, kPassword);

    EXPECT_EQ(replaced.status, kExitSuccess) << replaced.out << replaced.err;
    EXPECT_EQ(read_file(default_output()), "汉化说明");
    // With --overwrite the list of files to be replaced is not printed at all.
    EXPECT_EQ(replaced.err, "");

    // once right, it is the patch's own: nothing to ask, with or without --overwrite
    const Outcome again = run({"--apply", "--password-file", "-"}, kPassword);
    // The file now has the listed digest, so the same command that was refused above succeeds
    // without the option.
    EXPECT_EQ(again.status, kExitSuccess) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(read_file(default_output()), "汉化说明");

    // The option is a switch: giving it a value is wrong usage and is not read as yes or no.
    EXPECT_EQ(run({"--apply", "--overwrite=yes"}).status, kExitUsage);
    EXPECT_NE(run({"--help"}).out.find("  --overwrite "), std::string::npos);
}

// A failure's message is followed on standard error by its advice and the details to send the
// patch's author, naming the paths the run was given.
TEST_F(TerminalModeTest, AFailureIsFollowedByItsAdviceAndDetails) {
    // A relative --source is kept as it was typed and also resolved from the current folder, here
    // app_dir(). The details show both forms, the second in brackets.
    const Outcome outcome = run({"--apply", "--password-file", "-", "--source", "没有 这个"},
                                std::string(kPassword) + "\n");

    EXPECT_EQ(outcome.status, kExitRunFailed);
    // whole paths are shown as the system writes them
    const std::string searched =
        path_to_utf8((app_dir() / path_from_utf8("没有 这个")).make_preferred());
    EXPECT_TRUE(has_lines_in_order(
        outcome.err,
        {"【错误】源文件不存在: data.bin",
         "在源数据目录 " + searched + " 中没有找到这个文件，可能选错了文件夹。",
         "请选择游戏数据文件所在的文件夹作为源数据目录。",
         "详细信息:", "工具版本: patch_app " PATCH_APP_TEST_VERSION,
         "补丁文件: patch.dat (" + path_to_utf8((app_dir() / "patch.dat").make_preferred()) + ")",
         "源数据目录: 没有 这个 (" + searched + ")", "失败类型: source_missing", "文件: data.bin",
         "查找的目录: " + searched}))
        << outcome.err;
    // The details belong to the failure and go to standard error only, so standard output keeps to
    // the run's progress.
    EXPECT_EQ(outcome.out.find("详细信息"), std::string::npos);
}

// A stranger's configuration may not choose where the run reads and writes: a default that is
// absolute, names another machine or a drive, or (for the output) climbs above the distribution's
// parent folder is refused before the password is asked, unless the option replaces it.
TEST_F(TerminalModeTest, UnsafeDefaultsAreRefusedUnlessTheirOptionReplacesThem) {
    // '/' on Windows too, so that the JSON text needs no escapes
    std::string escape = path_to_utf8(path("escape"));
    std::replace(escape.begin(), escape.end(), '\\', '/');
    // A second copy of the source inside the app folder, which the drive-relative case needs: its
    // replacement "源 数据" is looked up from app_dir() and not from the folder above.
    write_file(path("补丁 目录/app/源 数据/data.bin"), "abc");
    // Ends with a comma because another member follows it wherever it is used. It gives those
    // cases a good source, so the output default alone is refused.
    const std::string kSource = R"("default_source_dir": "../源 数据", )";
#ifndef _WIN32
    // a link shipped in the distribution as its output folder
    fs::create_directories(path("elsewhere"));
    // The name "linked" looks like a plain subfolder. Only following the link shows that writing
    // there would leave the distribution.
    fs::create_directory_symlink(path("elsewhere"), app_dir() / "linked");
#endif
    // Drive and network forms are expected to be refused on every system, not just on Windows; the
    // link case alone depends on the platform. The last case has two bad defaults at once, so both
    // must be reported and both options given.
    const struct {
        const char* name;
        std::string defaults;
        std::vector<std::string> refused;  // key, then value, for each refused default
        std::vector<std::string> replacing;
    } cases[] = {
        {"climbing output",
         kSource + R"("default_target_dir": "../../escape")",
         {"default_target_dir", "../../escape"},
         {"--target", path_to_utf8(path("输出"))}},
        {"climbing back and forth",
         kSource + R"("default_target_dir": "../MOD/../../../escape")",
         {"default_target_dir", "../MOD/../../../escape"},
         {"--target=" + path_to_utf8(path("输出"))}},
        {"absolute output",
         kSource + R"("default_target_dir": ")" + escape + R"(")",
         {"default_target_dir", escape},
         {"--target", path_to_utf8(path("输出"))}},
        {"network output",
         kSource + R"("default_target_dir": "\\\\host\\share")",
         {"default_target_dir", "\\\\host\\share"},
         {"--target", path_to_utf8(path("输出"))}},
        {"drive-relative source",
         R"("default_source_dir": "C:源 数据", "default_target_dir": "../输出")",
         {"default_source_dir", "C:源 数据"},
         {"--source", "源 数据"}},
        {"hidden output beside the distribution",
         kSource + R"("default_target_dir": "../.ssh")",
         {"default_target_dir", "../.ssh"},
         {"--target", path_to_utf8(path("输出"))}},
#ifndef _WIN32
        {"linked output",
         kSource + R"("default_target_dir": "linked")",
         {"default_target_dir", "linked"},
         {"--target", path_to_utf8(path("输出"))}},
#endif
        {"hidden source",
         R"("default_source_dir": "../.gnupg", "default_target_dir": "../输出")",
         {"default_source_dir", "../.gnupg"},
         {"--source", "../源 数据"}},
        {"absolute patch and source",
         R"("patch_filename": "/etc/passwd", "default_source_dir": "\\源 数据",
            "default_target_dir": "../输出")",
         {"patch_filename", "/etc/passwd", "default_source_dir", "\\源 数据"},
         {"--patch", "patch.dat", "--source", "../源 数据"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.defaults);
        // A terminal with the right password is offered, so a prompt would be answered and
        // counted. That makes the zero below a proof that the refusal comes first.
        const Outcome refused = run({"--apply"}, "", {true, false, kPassword});
        EXPECT_EQ(refused.status, kExitRunFailed) << refused.out << refused.err;
        EXPECT_EQ(refused.prompts, 0) << "the password is asked for a run that cannot start";
        // From app_dir(), "../../escape" leads to this folder, and the absolute case names it
        // directly. It must not even be created.
        EXPECT_FALSE(fs::exists(path("escape")));
        EXPECT_TRUE(has_lines_in_order(refused.out, {"测试补丁 v1", "发生错误"}));
        // Two lines are expected for each refused default, the value and then the advice. The
        // advice is the same text each time, and has_lines_in_order goes on behind each match, so
        // one copy of it does not serve for two defaults.
        std::vector<std::string> lines;
        // Steps by two because keys stand at even positions and their values right after them.
        for (std::size_t i = 0; i < c.refused.size(); i += 2) {
            lines.push_back("【错误】补丁配置中的默认路径不能直接使用: " + c.refused[i + 1]);
            lines.push_back("请在命令行中用相应的选项给出要使用的路径。");
        }
        EXPECT_TRUE(has_lines_in_order(refused.err, lines));
        // each refused default is named by what it is, not by its key
        const auto field = [](const std::string& key) {
            // Any key other than the first two counts as the output folder, so a new kind of
            // default in the table needs a branch here.
            return key == "patch_filename"       ? std::string("默认补丁文件")
                   : key == "default_source_dir" ? std::string("默认源数据目录")
                                                 : std::string("默认输出目录");
        };
        for (std::size_t i = 0; i < c.refused.size(); i += 2) {
            EXPECT_NE(refused.err.find("\n" + field(c.refused[i])), std::string::npos)
                << refused.err;
        }

        // The same configuration stays in place, and only the options are added. Success therefore
        // shows that an unsafe default is harmless once its option replaces it.
        std::vector<std::string> arguments = {"--apply", "--password-file", "-"};
        arguments.insert(arguments.end(), c.replacing.begin(), c.replacing.end());
        const Outcome replaced = run(arguments, kPassword);
        EXPECT_EQ(replaced.status, kExitSuccess) << replaced.out << replaced.err;
        EXPECT_FALSE(fs::exists(path("escape")));
        // the next case's run would otherwise find this one's file, not its patch's own
        fs::remove_all(path("输出"));
        // This is where "../输出" leads from app_dir(), the output folder of the cases that replace
        // only the source or the patch.
        fs::remove_all(path("补丁 目录/输出"));
    }
#ifndef _WIN32
    // Nothing was written through the link, neither by the refused run nor by the one that was
    // given another target.
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
#endif
}

// The distribution's texts reach the terminal as text: escape sequences cannot retitle the
// terminal, clear it or move the cursor, and a line break inside a name cannot start a line that
// looks like the run's own.
TEST_F(TerminalModeTest, TheDistributionsTextsCannotActOnTheTerminalOrFakeALine) {
    // The same text that a successful run prints, so a line made of it would be believed.
    const std::string fake = "【成功】补丁应用成功！";
    // The title puts the false success line between a carriage return and a line break, the two
    // ways to get to the start of a line. The source's name does the same with a line break, which
    // brings the text into the error message too.
    write_file(app_dir() / "patch_app_config.json", R"({
        "patch_title": "\u001b]0;标题\u0007\u001b[2J\r)" +
                                                        fake + R"(\n假的\u009b1m\t行",
        "default_source_dir": "../源 数据",
        "default_target_dir": "../MOD 输出",
        "checksums": {"data.bin\n)" + fake + R"(\u001b[8m": ")" +
                                                        md5_hex("abc") + R"("},
        "output_structure": {"notes.txt": "文档"}
    })");
    const Outcome outcome = run({"--apply", "--password-file", "-"}, kPassword);

    // No source file has the name in the configuration, so the run fails, and the failure's
    // message carries that name to standard error.
    EXPECT_EQ(outcome.status, kExitRunFailed) << outcome.out << outcome.err;
    for (const std::string& shown : {outcome.out, outcome.err}) {
        // These characters must not occur at all: without a terminal the run draws no bar, so even
        // a carriage return could come only from the configuration.
        for (const char control : {'\x1b', '\x07', '\r', '\t'}) {
            EXPECT_EQ(shown.find(control), std::string::npos)
                << "control " << static_cast<int>(control) << " in:\n"
                << shown;
        }
        // The bytes C2 9B are U+009B in UTF-8, a single character that some terminals take as the
        // start of an escape sequence, like ESC followed by '['.
        EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << shown;
        // The text itself may be shown, but not as a whole line: the escaped characters around it
        // keep it in the middle of one.
        EXPECT_FALSE(has_lines_in_order(shown, {fake})) << shown;
    }
    EXPECT_TRUE(
        outcome.out.starts_with("\\x1b]0;标题\\x07\\x1b[2J\\r" + fake + "\\n假的\\u009b1m\\t行\n"))
        << outcome.out;
    EXPECT_NE(outcome.err.find("data.bin\\n" + fake + "\\x1b[8m"), std::string::npos)
        << outcome.err;

    // the editions' names, in the status of a match and in a mismatch's advice
    for (const std::string& listed : {md5_hex("abc"), md5_hex("another edition")}) {
        write_file(app_dir() / "patch_app_config.json",
                   R"({"default_source_dir": "../源 数据", "default_target_dir": "../MOD 输出",
                       "editions": ["一\n)" +
                       fake + R"(\u001b[8m", "二"],
                       "checksums": {"data.bin": [")" +
                       listed + R"(", ")" + md5_hex("a third edition") + R"("]},
                       "output_structure": {"notes.txt": "文档"}})");
        // The first pass lists the digest of "abc" for the first edition and matches it, so its
        // name goes into the status. The second pass lists two digests that do not match, so both
        // names go into the advice.
        const Outcome named = run({"--apply", "--password-file", "-"}, kPassword);
        EXPECT_EQ((named.out + named.err).find('\x1b'), std::string::npos)
            << named.out << named.err;
        // A run that succeeds prints the success line itself, so the search for a false one makes
        // sense only in the other branch.
        if (named.status == kExitSuccess) {
            EXPECT_NE(named.out.find("版本: 一\\n" + fake + "\\x1b[8m\n"), std::string::npos)
                << named.out;
        } else {
            EXPECT_FALSE(has_lines_in_order(named.out + named.err, {fake}))
                << named.out << named.err;
            // The advice joins the names of all editions in one pair of brackets, so a line break
            // in the first would split it.
            EXPECT_NE(named.err.find("（一\\n" + fake + "\\x1b[8m、二）"), std::string::npos)
                << named.err;
        }
    }
}

// The exit status is the run's outcome, whatever message boxes the run showed on its way.
TEST_F(TerminalModeTest, TheExitStatusComesFromTheOutcomeNotFromTheBoxes) {
    struct Case {
        const char* label;
        RunOutcome::Result result;
        int status;
    };
    // Failed and stopped both give 1, and only a result of succeeded gives 0.
    for (const Case& c : {Case{"success box, then a failure", RunOutcome::Result::failed, 1},
                          Case{"success box, then stopped", RunOutcome::Result::stopped, 1},
                          Case{"success box and success", RunOutcome::Result::succeeded, 0}}) {
        SCOPED_TRACE(c.label);
        std::istringstream in(std::string(kPassword) + "\n");
        std::ostringstream out;
        std::ostringstream err;
        // The prompt and the stop token are left empty: the password comes from standard input, so
        // nothing has to call the prompt.
        TerminalIo io{in, out, err, false, false, {}, {}};
        // Takes the place of the real run. It shows the success box in each case and varies only
        // the result it returns, so a status derived from the box would be 0 three times.
        io.run = [&](RunInputs inputs, PatchConfig, RunReporter& reporter, std::stop_token) {
            // The line feed of the input is already gone when the password reaches the run.
            EXPECT_EQ(inputs.password, kPassword);
            reporter.show_info("成功", "补丁应用成功！");
            reporter.finish_run();
            RunOutcome outcome{c.result, std::nullopt};
            if (c.result == RunOutcome::Result::failed) {
                // Only a failed result carries a failure; the stopped and the succeeded one leave
                // it empty.
                outcome.failure = RunFailure{};
            }
            return outcome;
        };
        EXPECT_EQ(run_terminal_mode({"--apply", "--password-file", "-"}, io), c.status);
        EXPECT_TRUE(has_lines_in_order(out.str(), {"【成功】补丁应用成功！"}));
    }
}

// Without --source, a default folder that lacks a source gives way to the game's folder found in
// a made-up home, named on a line of its own before verification; --source is taken as given.
TEST_F(TerminalModeTest, WithoutSourceTheGamesFolderFoundIsUsedAndNamed) {
    // a name of this test's own: the search walks up to the root of the disk
    const std::string name = "数据_" + path_to_utf8(root_.filename()) + ".bin";
    // The default source folder holds data.bin but not this name, so it lacks a source and the
    // search gets its chance.
    write_file(app_dir() / "patch_app_config.json",
               R"({"patch_title": "测试补丁 v1",
                   "default_source_dir": "../源 数据", "default_target_dir": "../MOD 输出",
                   "checksums": {")" +
                   name + R"(": ")" + md5_hex("abc") + R"("},
                   "output_structure": {"notes.txt": "文档"}})");
    const fs::path game = path("home/.local/share/Steam/steamapps/common/示例 游戏/数据");
    write_file(game / path_from_utf8(name), "abc");
    // The run prints the folder with the system's separators and without redundant parts, so the
    // expected text is brought into that form.
    const std::string shown = path_to_utf8(game.lexically_normal().make_preferred());

    const auto run_with_search = [&](std::vector<std::string> arguments, int& searches) {
        std::istringstream in(std::string(kPassword) + "\n");
        std::ostringstream out;
        std::ostringstream err;
        TerminalIo io{in, out, err, false, false, [] { return std::optional<std::string>(); }};
        // Runs the real search but confines its known places to the made-up home, so that what is
        // installed on the machine does not decide the result. The counter shows whether the run
        // searched at all, and the run's stop token is passed on so that a stop also ends the
        // search.
        io.find_sources = [&](const SourceSearchRequest& request, std::stop_token stop) {
            ++searches;
            SearchLimits limits;
            limits.stop = std::move(stop);
            return find_source_folders(request, SystemPlaces{path("home")}, limits);
        };
        // The common arguments go in front, so the ones under test come last.
        arguments.insert(arguments.begin(), {"--apply", "--password-file", "-"});
        Outcome outcome;
        outcome.status = run_terminal_mode(arguments, io);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    };

    int searches = 0;
    Outcome outcome = run_with_search({}, searches);
    EXPECT_EQ(outcome.status, kExitSuccess) << outcome.out << outcome.err;
    // The search is done once, and its result serves for both the announcement and the run.
    EXPECT_EQ(searches, 1);
    // The folder found is named before the list of paths, and the source line then shows it in
    // place of the configured default.
    EXPECT_TRUE(has_lines_in_order(
        outcome.out, {"测试补丁 v1", "已找到游戏数据目录: " + shown, "补丁文件: patch.dat",
                      "源数据目录: " + shown, "MOD输出目录: ../MOD 输出", "正在校验源文件...",
                      "正在校验: " + name, "【成功】补丁应用成功！"}));
    EXPECT_EQ(read_file(default_output()), "汉化说明");

    searches = 0;
    // This folder lacks the file as the default did, but it was named by the user: no search is
    // made, and the run fails and names the missing file.
    outcome = run_with_search({"--source", path_to_utf8(source_dir())}, searches);
    EXPECT_EQ(outcome.status, kExitRunFailed);
    EXPECT_EQ(searches, 0);
    EXPECT_EQ(outcome.out.find("已找到"), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.err.starts_with("【错误】源文件不存在: " + name)) << outcome.err;
}

TEST_F(TerminalModeTest, HelpAndVersionSucceedWithoutRunning) {
    for (const char* argument : {"--help", "-h"}) {
        // The help wins over the other arguments, even over one that would otherwise be refused as
        // unknown.
        const Outcome help = run({"--apply", argument, "--bogus"});
        EXPECT_EQ(help.status, kExitSuccess);
        EXPECT_TRUE(help.out.starts_with("用法: patch_app\n")) << help.out;
        EXPECT_NE(help.out.find("与 patch_maker 读取密码文件"), std::string::npos);
        for (const char* plain : {"否则报错退出（状态 2）", "不能在命令行上直接写密码"}) {
            EXPECT_NE(help.out.find(plain), std::string::npos) << plain;
        }
        EXPECT_EQ(help.err, "");
    }
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, kExitSuccess);
    EXPECT_EQ(version.out, "patch_app " PATCH_APP_TEST_VERSION "\n");
    // Neither option starts a run, although --apply was given beside --help, so not even the
    // output folder is created.
    EXPECT_FALSE(fs::exists(path("补丁 目录/MOD 输出")));
}

TEST(TerminalModeRequestTest, OnlyTheTerminalModesOwnArgumentsSelectIt) {
    // The decision looks at whole option names, up to an '=' if there is one: "--apply=1" counts,
    // "--applied" does not. One known option anywhere in the list is enough, as in "-style Fusion
    // --apply". Whether the arguments make sense together is left to the terminal mode, which can
    // name the mistake.
    const struct {
        std::vector<std::string> arguments;
        bool terminal;
    } cases[] = {
        {{}, false},
        {{"--apply"}, true},
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--version"}, true},
        // refused there as before, with what it does not know named
        {{"--apply", "--bogus"}, true},
        {{"-style", "Fusion", "--apply"}, true},
        {{"--apply=1"}, true},
        // the options of --apply, without it, are told that it is missing
        {{"--patch", "补丁.dat"}, true},
        {{"--password-file=-"}, true},
        {{"--source=../sour"}, true},
        {{"--target", "out"}, true},
        // the window would show a password in its status line
        {{"--password", "secret"}, true},
        {{"--key=secret"}, true},
        // a file dropped on the program, a shortcut's arguments, Qt's own options
        {{"补丁 文件.dat"}, false},
        {{"C:\\游戏\\patch.dat"}, false},
        {{"-style", "Fusion"}, false},
        {{"-platform", "offscreen", "patch.dat"}, false},
        {{"--bogus"}, false},
        {{"--applied"}, false},
        {{"a.dat", "b.dat"}, false},
    };
    for (const auto& c : cases) {
        // The brackets show where each argument begins and ends, since some contain spaces: "[补丁
        // 文件.dat]" is one argument. An empty list gives an empty text.
        std::string shown;
        for (const std::string& argument : c.arguments) {
            shown += "[" + argument + "]";
        }
        EXPECT_EQ(terminal_mode_requested(c.arguments), c.terminal) << shown;
    }
}

#ifdef PATCH_APP_PROGRAM
// Taken before any test changes the current folder: under Wine a path from the root names the
// current drive's root.
const fs::path kProgram = fs::absolute(fs::path(PATCH_APP_PROGRAM));

// The program itself as a shell starts it: the exit status reaches the shell, the arguments
// keep their Chinese characters, and no window system is needed.
class ProgramTest : public TerminalModeTest {
  protected:
    // Each start has files of its own: under Wine a program the first start makes the system
    // start may keep that start's files open.
    int start(const std::string& arguments, const std::string& input) {
        // Counted up first, so that the input written below, the redirections, and later calls of
        // out() and err() all use the same number.
        ++starts_;
        write_file(file("stdin"), input);
        // Quotes keep paths with spaces together for the shell. Nothing inside is escaped, so the
        // paths used in these tests must not contain quotes or characters that the shell expands
        // between them.
        const auto quoted = [](const fs::path& path) { return "\"" + path_to_utf8(path) + "\""; };
        const std::string redirections = " <" + quoted(file("stdin")) + " >" +
                                         quoted(file("stdout")) + " 2>" + quoted(file("stderr"));
#ifdef _WIN32
        // cmd takes away the outer quotes
        const std::string command = "\"" + quoted(kProgram) + " " + arguments + redirections + "\"";
        // The wide form of system() is used because the command contains Chinese characters, which
        // a narrow string would pass through the ANSI code page.
        return _wsystem(path_from_utf8(command).c_str());
#else
        // Taking these variables out of the environment leaves the program no display to connect
        // to, so it has to work without one even on a developer's desktop.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                    quoted(kProgram) + " " + arguments + redirections;
        // On POSIX system() returns a wait status and not the exit code: on Linux an exit with 2
        // arrives as 512. The macros below take it apart, and a program that was ended by a signal
        // gives -1, which equals none of the expected statuses.
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }
    // Windows writes its line ends as CR LF into a file.
    std::string out() const {
        // Reads the files of the latest start, so a test has to check them before it starts the
        // program again.
        return without_carriage_returns(read_file(file("stdout")));
    }
    std::string err() const {
        return without_carriage_returns(read_file(file("stderr")));
    }

  private:
    static std::string without_carriage_returns(std::string text) {
        std::erase(text, '\r');
        return text;
    }
    // The files lie directly under the test's root, outside the distribution: the second start
    // writes "stdout-2.txt" there.
    fs::path file(const std::string& stream) const {
        return path(stream + "-" + std::to_string(starts_) + ".txt");
    }

    // Zero means that nothing has been started yet, and no output files exist for that number.
    int starts_ = 0;
};

TEST_F(ProgramTest, ExitStatusReachesTheShell) {
    // The path contains a space and goes through the shell as part of a longer text, so it carries
    // its own quotes.
    const std::string target = "\"" + path_to_utf8(path("输出 目录")) + "\"";
    EXPECT_EQ(start("--apply --password-file - --target " + target, std::string(kPassword) + "\n"),
              kExitSuccess)
        << out() << err();
    EXPECT_TRUE(has_lines_in_order(out(), {"测试补丁 v1", "就绪", "【成功】补丁应用成功！"}));
    EXPECT_EQ(read_file(path("输出 目录/文档/notes.txt")), "汉化说明");

    // The output of the first start is still in the target. It has the listed digest, so the run
    // is not refused because of it and gets as far as the decryption that must fail.
    EXPECT_EQ(start("--apply --password-file - --target " + target, "wrong\n"), kExitRunFailed);
    EXPECT_TRUE(err().starts_with("【解密失败】")) << err();

    EXPECT_EQ(start("--apply --bogus", ""), kExitUsage);
    EXPECT_TRUE(err().starts_with("patch_app: 未知的参数: --bogus")) << err();

    // Qt's options reach the window only: beside --apply they are unknown
    EXPECT_EQ(start("-style Fusion --apply", ""), kExitUsage);
    EXPECT_TRUE(err().starts_with("patch_app: 未知的参数: -style")) << err();

    EXPECT_EQ(start("--version", ""), kExitSuccess);
    EXPECT_EQ(out(), "patch_app " PATCH_APP_TEST_VERSION "\n");
}
#endif

}  // namespace
}  // namespace patch_app::testing
