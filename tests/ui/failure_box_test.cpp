/*
 * Drives the real window and checks the message boxes that end a run, after a failure and after a
 * success. note_boxes hooks into the box answerer and copies what a box shows before it is closed,
 * so the checks can run afterwards on plain values. The first test sends messages through a
 * reporter directly; the others write a distribution, fill in the fields and click the apply
 * button. Boxes come up from the event loop, so a test has to wait for them before it looks at the
 * notes.
 */
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QTextEdit>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "run/messages/run_messages.hpp"
#include "run/run_test_support.hpp"
#include "ui/patch_app_gui.hpp"
#include "ui/queued_run_reporter.hpp"
#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

using testing::MessageBoxAnswerer;
using testing::TempWorkdir;
using testing::TestWindow;

// An upper limit in milliseconds; the waits end as soon as their condition holds.
constexpr int kWaitMs = 20000;

// What a box shows beside its title and text.
struct BoxNotes {
    // Copies, since the box itself is gone by the time the test looks.
    QMessageBox::Icon icon;
    QString text;
    QString informative;
    bool informative_as_typed;  // shown as plain text, never as markup
    QString details;
    bool details_selectable;  // the reader can select them to copy
    QStringList buttons;
};

// Answers every box with OK, keeping what each showed below its text.
void note_boxes(MessageBoxAnswerer& answerer, std::vector<BoxNotes>& notes) {
    answerer.choose = [&notes](QMessageBox& box) -> QAbstractButton* {
        // Stays true when a box has no informative text, so the flag means something only beside a
        // non-empty one.
        bool as_typed = true;
        // QMessageBox offers no access to the label that holds the informative text, so it is
        // found by its content. The empty check keeps blank labels from matching a box without
        // such text.
        for (const QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text() == box.informativeText() && !label->text().isEmpty()) {
                as_typed = label->textFormat() == Qt::PlainText;
            }
        }
        bool selectable = false;
        // The details live in a text edit inside the box and are found the same way. Without
        // details the flag stays false.
        for (const QTextEdit* edit : box.findChildren<QTextEdit*>()) {
            if (edit->toPlainText() == box.detailedText() && !box.detailedText().isEmpty()) {
                selectable = (edit->textInteractionFlags() & Qt::TextSelectableByMouse) != 0;
            }
        }
        QStringList buttons;
        for (const QAbstractButton* button : box.buttons()) {
            buttons.append(button->text());
        }
        notes.push_back({box.icon(), box.text(), box.informativeText(), as_typed,
                         box.detailedText(), selectable, buttons});
        // Returned after the notes are stored, as this choice closes the box.
        return box.button(QMessageBox::Ok);
    };
}

TEST(FailureBoxTest, AFailuresAdviceStandsBelowItsMessageAndItsDetailsBehindAButton) {
    TempWorkdir workdir;
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    std::vector<BoxNotes> notes;
    note_boxes(answerer, notes);
    QueuedRunReporter reporter;
    // Must come before the first message, or nothing would be listening when it is sent.
    window.gui->connect_reporter(reporter);

    // The advice carries markup on purpose: it must reach the reader with its tags visible and not
    // turn bold.
    reporter.show_failure(
        "校验失败", "源文件 a.dat MD5校验不匹配！",
        {"请恢复<b>原始</b>文件。", "工具版本: patch_app 1\n失败类型: source_mismatch"});
    // Waiting for the first box before sending the second message fixes which note belongs to
    // which.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.size() == 1; }, kWaitMs));
    reporter.show_error("错误", "请输入解密密码！");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.size() == 2; }, kWaitMs));

    EXPECT_EQ(notes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].title.toStdString(), "校验失败");
    EXPECT_EQ(notes[0].text.toStdString(), "源文件 a.dat MD5校验不匹配！");
    EXPECT_EQ(notes[0].informative.toStdString(), "请恢复<b>原始</b>文件。");
    EXPECT_TRUE(notes[0].informative_as_typed);
    EXPECT_EQ(notes[0].details.toStdString(), "工具版本: patch_app 1\n失败类型: source_mismatch");
    EXPECT_TRUE(notes[0].details_selectable);
    // the button that shows them speaks Chinese as OK does
    EXPECT_EQ(notes[0].buttons.size(), 2);
    for (const QString& button : notes[0].buttons) {
        EXPECT_FALSE(button.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
            << button.toStdString();
    }
    // A plain error carries neither advice nor details, and nothing of the failure before it may
    // linger in its box.
    EXPECT_EQ(notes[1].text.toStdString(), "请输入解密密码！");
    EXPECT_EQ(notes[1].informative.toStdString(), "");
    EXPECT_EQ(notes[1].details.toStdString(), "");
}

// A whole run whose source is the patched file itself: the box says so below the message, and
// its details name the run.
TEST(FailureBoxTest, ARunOnAnAlreadyPatchedSourceSaysSoInItsBox) {
    TempWorkdir workdir;
    // The source's sum misses the one under "checksums" but equals the one under
    // "output_checksums". This combination is what marks the source as already patched.
    workdir.write("sour/data.bin", "patched");
    testing::write_zip(workdir.path() / "plain.zip", {{"data.bin", "patched"}});
    testing::encode_patch(workdir.path() / "plain.zip", workdir.path() / "patch.dat", "pw");
    workdir.write("patch_app_config.json",
                  R"({"default_source_dir": "sour", "default_target_dir": "out",
                      "checksums": {"data.bin": ")" +
                      testing::md5_hex("original") + R"("},
                      "output_structure": {"data.bin": ""},
                      "output_checksums": {"data.bin": ")" +
                      testing::md5_hex("patched") + R"("}})");
    // Created after the files are written, because the window takes up the configuration when it
    // starts.
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    std::vector<BoxNotes> notes;
    note_boxes(answerer, notes);

    window.find<QLineEdit>("key_entry")->setText(QStringLiteral("pw"));
    QTest::mouseClick(window.find<QPushButton>("apply_btn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.size() == 1; }, kWaitMs));

    // Only the fields that select the advice are set. The expected wording then comes from
    // failure_advice itself, so the test checks the choice and not the phrasing.
    RunFailure failure;
    failure.kind = FailureKind::source_mismatch;
    failure.already_patched = true;
    EXPECT_EQ(answerer.seen[0].title.toStdString(), "校验失败");
    EXPECT_TRUE(notes[0].text.startsWith(QStringLiteral("源文件 data.bin MD5校验不匹配！")));
    EXPECT_EQ(notes[0].informative.toStdString(), failure_advice(failure));
    // The line breaks on both sides make sure this is a whole line of the details.
    EXPECT_TRUE(notes[0].details.contains(QStringLiteral("\n失败类型: source_mismatch\n")))
        << notes[0].details.toStdString();
    // Stops at the bracket, since what follows depends on the temporary folder.
    EXPECT_TRUE(notes[0].details.contains(QStringLiteral("\n源数据目录: sour (")))
        << notes[0].details.toStdString();
}

// The success box tells where the files went, as a whole path however the field gives it.
TEST(FailureBoxTest, TheSuccessBoxNamesTheOutputFolder) {
    TempWorkdir workdir;
    workdir.write("sour/data.bin", "abc");
    testing::write_zip(workdir.path() / "plain.zip", {{"notes.txt", "说明"}});
    testing::encode_patch(workdir.path() / "plain.zip", workdir.path() / "patch.dat", "pw");
    // Lists no checksums, so the content of the source folder cannot stop the run.
    workdir.write("patch_app_config.json",
                  R"({"default_source_dir": "sour", "output_structure": {"notes.txt": "docs"}})");
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    std::vector<BoxNotes> notes;
    note_boxes(answerer, notes);

    // typed: a configured default is only ever a plain folder
    window.find<QLineEdit>("target_dir_entry")->setText(QStringLiteral("./out/../MOD 输出"));
    window.find<QLineEdit>("key_entry")->setText(QStringLiteral("pw"));
    QTest::mouseClick(window.find<QPushButton>("apply_btn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.size() == 1; }, kWaitMs));

    EXPECT_EQ(notes[0].icon, QMessageBox::Information);
    EXPECT_EQ(notes[0].text.toStdString(), "补丁应用成功！");
    const std::string prefix = "生成的文件已保存到: ";
    // The first line names the folder, the second tells what to do next.
    const QStringList lines = notes[0].informative.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << notes[0].informative.toStdString();
    const std::string saved_to = lines[0].toStdString();
    ASSERT_TRUE(saved_to.starts_with(prefix)) << saved_to;
    const std::filesystem::path shown = path_from_utf8(saved_to.substr(prefix.size()));
    EXPECT_TRUE(shown.is_absolute()) << saved_to;
    // Compares the folders on disk and not their spelling, as the path shown may be written
    // differently from the test's own. It also needs the folder to exist.
    EXPECT_TRUE(std::filesystem::equivalent(shown, workdir.path() / path_from_utf8("MOD 输出")))
        << saved_to;
    EXPECT_EQ(lines[1].toStdString(), success_notes(saved_to).next_step);
    EXPECT_TRUE(notes[0].informative_as_typed);
    EXPECT_EQ(notes[0].details.toStdString(), "");
    // The order counts too: OK comes first, then the button that opens the folder.
    EXPECT_EQ(notes[0].buttons,
              QStringList({QStringLiteral("确定"), QStringLiteral("打开输出目录")}));
}

// The box's second button shows the output folder in the file manager, and says so when the
// system would not.
TEST(FailureBoxTest, TheSuccessBoxOpensTheOutputFolderWhenAsked) {
    TempWorkdir workdir;
    workdir.write("sour/data.bin", "abc");
    testing::write_zip(workdir.path() / "plain.zip", {{"notes.txt", "说明"}});
    testing::encode_patch(workdir.path() / "plain.zip", workdir.path() / "patch.dat", "pw");
    workdir.write("patch_app_config.json",
                  R"({"default_source_dir": "sour", "default_target_dir": "out",
                      "output_structure": {"notes.txt": "docs"}})");
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    answerer.choose = [](QMessageBox& box) -> QAbstractButton* {
        // the second run replaces the first one's file, which no checksum names as the patch's
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == QStringLiteral("打开输出目录") ||
                button->text() == QStringLiteral("替换")) {
                return button;
            }
        }
        // An unexpected box fails the test but is still answered, so the run can end and does not
        // hang on it.
        ADD_FAILURE() << "no button opens the folder: " << box.text().toStdString();
        return box.button(QMessageBox::Ok);
    };
    QStringList opened;
    bool opens = true;
    // Replaces the call to the system, so no file manager opens. Both variables are captured by
    // reference: the test reads the folders asked for and can switch the answer between runs.
    window.gui->open_folder = [&](const QString& folder) {
        opened.append(folder);
        return opens;
    };
    const auto status = [&] { return window.find<QLabel>("status_bar")->text(); };
    const auto run = [&] {
        // Counted before the click, so that an opening left from the run before is not taken for
        // this one.
        const qsizetype before = opened.size();
        QTest::mouseClick(window.find<QPushButton>("apply_btn"), Qt::LeftButton);
        return QTest::qWaitFor(
            [&] {
                // The folder is opened while the run is still winding up. Waiting for the button
                // as well matters because a click on a disabled button does nothing, and the
                // second run would not start.
                return opened.size() > before && window.find<QPushButton>("apply_btn")->isEnabled();
            },
            kWaitMs);
    };

    window.find<QLineEdit>("key_entry")->setText(QStringLiteral("pw"));
    ASSERT_TRUE(run());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(opened[0].toStdString()),
                                            workdir.path() / "out"))
        << opened[0].toStdString();
    // After a successful opening the status line is back to its resting text.
    EXPECT_EQ(status(), QStringLiteral("就绪"));

    opens = false;
    ASSERT_TRUE(run());
    ASSERT_EQ(opened.size(), 2);
    // The failure is told in the status line, with the path, so the reader can still go there by
    // hand.
    EXPECT_EQ(status().toStdString(), open_folder_failed(opened[1].toStdString()));
    EXPECT_TRUE(status().contains(opened[1]));
}

}  // namespace
}  // namespace patch_app
