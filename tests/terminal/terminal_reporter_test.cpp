#include "terminal/terminal_reporter.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run/messages/run_messages.hpp"

namespace patch_app::testing {
namespace {

// A status is one line whatever it names; a failure's message keeps its own line breaks and
// shows those inside its facts escaped, while a message the reporter cannot trace to a failure
// keeps every line break it has.
TEST(TerminalReporterTest, StatusesAreOneLineAndOnlyAMessagesOwnLineBreaksStartLines) {
    std::ostringstream out;
    std::ostringstream err;
    TerminalReporter reporter(out, err, false);
    reporter.update_status(run_status::processing("a\x1b[2Jb\nc\r"));
    RunFailure failure;
    failure.kind = FailureKind::source_mismatch;
    failure.file = "data.bin\n【成功】补丁应用成功！";
    failure.expected_md5 = "\x1b[8m";
    failure.actual_md5 = "d41d8cd98f00b204e9800998ecf8427e";
    const FailureText text = failure_text(failure);
    reporter.show_error(text.title, text.message);
    reporter.show_error("错误\n", "第一行\n第二行\x07");
    reporter.show_info("成功", "补丁应用成功！");
    reporter.finish_run();
    EXPECT_EQ(err.str(), "") << "messages wait for the run's end";

    reporter.show_messages(std::vector<RunFailure>{failure});
    EXPECT_EQ(out.str(), "正在处理: a\\x1b[2Jb\\nc\\r\n【成功】补丁应用成功！\n");
    EXPECT_EQ(err.str(),
              "【校验失败】源文件 data.bin\\n【成功】补丁应用成功！ MD5校验不匹配！\n"
              "期望: \\x1b[8m\n实际: d41d8cd98f00b204e9800998ecf8427e\n"
              "【错误\\n】第一行\n第二行\\x07\n");
}

// A failure's advice and then its details follow its message on lines of their own, with the
// facts in them made visible as those of the message are.
TEST(TerminalReporterTest, AFailuresAdviceAndDetailsFollowItsMessage) {
    std::ostringstream out;
    std::ostringstream err;
    TerminalReporter reporter(out, err, false);
    RunFailure failure;
    failure.kind = FailureKind::source_missing;
    failure.file = "data.bin";
    failure.folder = "/games/sour\n【成功】补丁应用成功！";
    report_failure(reporter, failure);
    reporter.finish_run();

    reporter.show_messages(std::vector<RunFailure>{failure});
    EXPECT_EQ(out.str(), "");
    RunFailure shown = failure;
    shown.folder = "/games/sour\\n【成功】补丁应用成功！";
    EXPECT_EQ(err.str(), "【错误】源文件不存在: data.bin\n" + failure_advice(shown) +
                             "\n详细信息:\n" + failure_details(failure, {}) + "\n");
    EXPECT_NE(failure_details(failure, {}).find("/games/sour\\n【成功】"), std::string::npos)
        << "the details' values are visible text";
    EXPECT_NE(failure_advice(shown).find("\n请选择"), std::string::npos)
        << "the advice's own line breaks stay";
}

}  // namespace
}  // namespace patch_app::testing
