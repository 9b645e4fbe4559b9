/*
 * Presses a real window's buttons and checks what a run shows, writes and leaves behind, covering
 * success, failure, questions, quitting and reports from other threads. A test lays out its files
 * in a temporary working folder, then builds the window, then an answerer that logs the message
 * boxes it answers in `seen` and presses the button its `choose` handler returns. The run works on
 * its own thread and its reports reach the window through the event loop, so a test must spin that
 * loop, with `qWaitFor` or `exec`, before it checks an outcome. Some tests replace the window's
 * `start_thread` hook to decide when, or whether, the run begins.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run/digests/md5.hpp"
#include "run/messages/run_messages.hpp"
#include "run/run_outcome.hpp"
#include "run/run_test_support.hpp"
#include "ui/patch_app_gui.hpp"
#include "ui/queued_run_reporter.hpp"
#include "ui/run_thread.hpp"
#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

using testing::MessageBoxAnswerer;
using testing::TempWorkdir;
using testing::TestWindow;

// Upper limit for a wait, in milliseconds. `qWaitFor` returns as soon as its condition holds, so
// only a failing test spends the full 20 seconds. The safety-net timers use the same limit.
constexpr int kWaitMs = 20000;

QPushButton* apply_button(const TestWindow& window) {
    return window.find<QPushButton>("apply_btn");
}

// The bar's own value is scaled by `kBarStepsPerPercent`; integer division rounds down to a whole
// percent. A value of 42 times the scale reads as 42, one step less as 41.
int progress_of(const TestWindow& window) {
    return window.find<QProgressBar>("progress_bar")->value() / testing::kBarStepsPerPercent;
}

QString status_of(const TestWindow& window) {
    return window.find<QLabel>("status_bar")->text();
}

// Needs both signs of the end: enough boxes logged and the button enabled again. `boxes` counts
// from the start of the test, not from the last press, because `seen` is not emptied between runs.
// More boxes than asked for also satisfy it, so callers check the exact count afterwards. Returns
// false on timeout. The `RunThread` object may still exist when it returns.
bool wait_for_run_end(const TestWindow& window, const MessageBoxAnswerer& answerer,
                      std::size_t boxes) {
    return QTest::qWaitFor(
        [&] { return answerer.seen.size() >= boxes && apply_button(window)->isEnabled(); },
        kWaitMs);
}

// The whole path once: the source file is checked against its MD5, the patch is opened with the
// typed password, and the packed file lands in the folder that `output_structure` gives it.
TEST(RunControlTest, GenerateRunsThePatchAndComesBackEnabled) {
    TempWorkdir workdir;
    const std::filesystem::path dir = workdir.path();
    workdir.write("sour/data.bin", "abc");
    const std::filesystem::path plain_zip = dir / "plain.zip";
    testing::write_zip(plain_zip, {{"notes.txt", "汉化说明"}});
    const std::string password = "pw-42";
    testing::encode_patch(plain_zip, dir / "patch.dat", password);
    // relative to the folder the window starts in, as a distribution's defaults are
    workdir.write("patch_app_config.json", R"({
        "patch_filename": "patch.dat",
        "default_source_dir": "sour",
        "default_target_dir": "out",
        "checksums": {"data.bin": ")" + testing::md5_hex("abc") +
                                               R"("},
        "output_structure": {"notes.txt": "docs"}
    })");
    TestWindow window;
    MessageBoxAnswerer answerer(window);

    QTest::keyClicks(window.find<QLineEdit>("key_entry"), QString::fromStdString(password));
    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    // The click handler must have disabled the button by the time the click returns; no event loop
    // has run in between.
    EXPECT_FALSE(apply_button(window)->isEnabled());
    ASSERT_TRUE(wait_for_run_end(window, answerer, 1));

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("成功"));
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("补丁应用成功！"));
    // The bar is full before the success box opens, not after it is answered.
    EXPECT_EQ(answerer.seen[0].progress_when_shown, 100);
    // Waited for separately, because the status line may change only after the box has been
    // answered.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return status_of(window) == QStringLiteral("就绪"); }, kWaitMs));
    // `default_target_dir` is "out" and `notes.txt` maps to "docs", hence `out/docs/notes.txt`.
    EXPECT_EQ(testing::read_file(dir / "out" / "docs" / "notes.txt"), "汉化说明");
}

// A file of the user's where an output goes: the window asks before any output takes its place,
// naming the file and the folder, with the user's file kept unless 替换 is pressed. Kept, the run
// ends with no box of its own and nothing in the output folder changed.
TEST(RunControlTest, TheReplaceQuestionKeepsOrReplacesTheUsersFileAsAnswered) {
    TempWorkdir workdir;
    const std::filesystem::path dir = workdir.path();
    workdir.write("sour/data.bin", "abc");
    testing::write_zip(dir / "plain.zip", {{"notes.txt", "汉化说明"}});
    testing::encode_patch(dir / "plain.zip", dir / "patch.dat", "pw");
    workdir.write("patch_app_config.json", R"({
        "default_source_dir": "sour", "default_target_dir": "out",
        "checksums": {"data.bin": ")" + testing::md5_hex("abc") +
                                               R"("},
        "output_structure": {"notes.txt": "docs"}
    })");
    // Sits at exactly the path the run would write, with other content, so that reading it back
    // tells which of the two files is there.
    workdir.write("out/docs/notes.txt", "我的笔记");
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    window.find<QLineEdit>("key_entry")->setText(QStringLiteral("pw"));
    const QString press_first = QStringLiteral("取消");
    // The handler below captures this by reference, so changing it between the runs changes the
    // answer without a new handler.
    QString press = press_first;
    QStringList buttons;
    QString default_button;
    answerer.choose = [&](QMessageBox& box) -> QAbstractButton* {
        if (box.windowTitle() != QStringLiteral("确认替换")) {
            return box.button(QMessageBox::Ok);
        }
        // Starts afresh on each call, since the handler can be called again for a box it left open
        // and is called again for the second run; otherwise labels would pile up.
        buttons.clear();
        for (QAbstractButton* button : box.buttons()) {
            buttons.append(button->text());
            if (button->text() == press) {
                default_button = box.defaultButton()->text();
                // Returning at the match ends the loop, so `buttons` holds the full list only when
                // the pressed button is the last one. That is so for 取消 in the first run, which is
                // why the labels are checked before the second.
                return button;
            }
        }
        // No button carries the wanted label: the box stays unanswered and the wait in the test
        // times out.
        return nullptr;
    };

    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    ASSERT_TRUE(wait_for_run_end(window, answerer, 1));
    // The button can be enabled before the thread object is gone. Waiting for that too means the
    // count below is taken when nothing of the first run is left to open another box.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.gui->findChild<RunThread*>() == nullptr; }, kWaitMs));

    ASSERT_EQ(answerer.seen.size(), 1u) << "the question only: kept files are no failure";
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("确认替换"));
    // the folder as the run shows it: the default taken from the current folder
    const std::string folder = shown_folder(std::filesystem::path("out"));
    EXPECT_EQ(answerer.seen[0].text.toStdString(),
              "输出目录中已有 1 个与输出同名的文件，它们不是本补丁生成的，生成 MOD 会替换它们：\n"
              "  docs/notes.txt\n"
              "输出目录: " +
                  folder +
                  "\n"
                  "替换后原来的文件无法恢复。要替换这些文件吗？");
    EXPECT_EQ(answerer.seen[0].progress_when_shown, 20) << "asked right after verification";
    EXPECT_EQ(buttons, QStringList({QStringLiteral("替换"), QStringLiteral("取消")}));
    EXPECT_EQ(default_button, QStringLiteral("取消"));
    EXPECT_EQ(status_of(window), QStringLiteral("已取消：输出目录中的文件都没有改动"));
    EXPECT_EQ(testing::read_file(dir / "out/docs/notes.txt"), "我的笔记");
    // Compares the whole tree, so a temporary or half-written file left beside the user's file
    // fails the test as well.
    EXPECT_EQ(testing::list_tree(dir / "out"),
              (std::vector<std::string>{"docs/", "docs/notes.txt"}));

    press = QStringLiteral("替换");
    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    // Three in total: the question from the first run, then the question and the success box from
    // this one.
    ASSERT_TRUE(wait_for_run_end(window, answerer, 3));

    ASSERT_EQ(answerer.seen.size(), 3u);
    EXPECT_EQ(answerer.seen[1].title, QStringLiteral("确认替换"));
    EXPECT_EQ(answerer.seen[2].title, QStringLiteral("成功"));
    EXPECT_EQ(testing::read_file(dir / "out/docs/notes.txt"), "汉化说明");
}

// With no password typed the run fails at once, which gives a quick failure. The same window must
// then be able to run again, with its bar back at zero.
TEST(RunControlTest, FailedRunReportsAndTheNextRunStartsFromZero) {
    TempWorkdir workdir;
    workdir.write("patch_app_config.json", "{}");
    TestWindow window;
    MessageBoxAnswerer answerer(window);

    QTest::mouseClick(apply_button(window), Qt::LeftButton);  // no password
    ASSERT_TRUE(wait_for_run_end(window, answerer, 1));
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("请输入解密密码！"));
    EXPECT_EQ(status_of(window), QStringLiteral("准备就绪..."));

    QueuedRunReporter reporter;
    window.gui->connect_reporter(reporter);
    // Progress is a fraction, so 0.42 shows as 42 percent. The bar is moved by hand through a
    // reporter of the test's own, so that the reset below has something to clear.
    reporter.update_progress(0.42);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress_of(window) == 42; }, kWaitMs));
    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    // Reports are delivered by the event loop, which has not run since the click, so this zero can
    // only come from the click handler.
    EXPECT_EQ(progress_of(window), 0);  // before the worker could report anything
    EXPECT_FALSE(apply_button(window)->isEnabled());
    ASSERT_TRUE(wait_for_run_end(window, answerer, 2));
}

TEST(RunControlTest, TwoQuickPressesStartOneRun) {
    TempWorkdir workdir;
    TestWindow window;
    MessageBoxAnswerer answerer(window);

    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    // The second press meets a disabled button, while this call goes around the button altogether.
    // The method itself must therefore refuse to start while a run is going on.
    window.gui->start_apply_patch();
    ASSERT_TRUE(wait_for_run_end(window, answerer, 1));
    // A second run would report its own failure; give it every chance to.
    EXPECT_FALSE(QTest::qWaitFor([&] { return answerer.seen.size() > 1; }, 500));
    EXPECT_EQ(answerer.seen.size(), 1u);
}

TEST(RunControlTest, ThreadThatCannotStartIsReportedAndGenerateWorksAgain) {
    TempWorkdir workdir;
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    const PatchAppGUI::ThreadStarter system_start = window.gui->start_thread;
    // Stands in for a system that refuses a new thread: the hook's return value tells the window
    // whether the thread started.
    window.gui->start_thread = [](RunThread&) { return false; };

    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    // No wait is needed: the failure is reported inside the click handler, and the box has been
    // answered by the time the click returns.
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("错误"));
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("无法开始生成，请关闭一些程序后重试。"));
    EXPECT_TRUE(apply_button(window)->isEnabled());
    // The thread object that never ran must be gone too, or the window would still appear to have
    // a run.
    EXPECT_EQ(window.gui->findChild<RunThread*>(), nullptr);

    window.gui->start_thread = system_start;
    QTest::mouseClick(apply_button(window), Qt::LeftButton);  // no password
    ASSERT_TRUE(wait_for_run_end(window, answerer, 2));
    EXPECT_EQ(answerer.seen[1].text, QStringLiteral("请输入解密密码！"));
}

// A run that ends while the question before quitting is open leaves nothing to stop: the question
// closes, as unanswered, before the run's outcome shows, and the window stays.
TEST(RunControlTest, RunThatEndsWhileTheQuitQuestionIsOpenClosesItBeforeItsOutcomeShows) {
    TempWorkdir workdir;
    workdir.write("patch_app_config.json", "{}");
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    // the run starts only once the question is open, and ends at once: no password
    QPointer<RunThread> waiting;
    // Keeps the thread and claims that it started, so the window believes a run is going on while
    // nothing happens until the test calls `start_run`. The `QPointer` turns null when the window
    // deletes the thread.
    window.gui->start_thread = [&](RunThread& thread) {
        waiting = &thread;
        return true;
    };
    // Searches all top-level widgets, because the outcome box may be open over the question, and
    // asking for the active modal widget would find only one of them.
    const auto open_question = [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowTitle() == QStringLiteral("确认退出")) {
                return true;
            }
        }
        return false;
    };
    bool question_asked = false;
    bool question_open_at_outcome = false;
    bool question_answered = false;
    // The answerer keeps calling this while a box is left open. The first call for the question
    // starts the run and returns null; later calls return null until the outcome has been logged
    // in `seen`. A question that closes unanswered is not logged, so `seen` ends up holding the
    // outcome alone.
    answerer.choose = [&](QMessageBox& box) -> QAbstractButton* {
        if (box.windowTitle() != QStringLiteral("确认退出")) {
            question_open_at_outcome = open_question();
            return box.button(QMessageBox::Ok);
        }
        if (!question_asked) {
            question_asked = true;
            EXPECT_TRUE(waiting->start_run());
            return nullptr;
        }
        if (answerer.seen.empty()) {
            return nullptr;  // the run has not ended yet
        }
        // still open after the outcome: answered as staying, so that the test ends
        question_answered = true;
        return box.buttons().constLast();
    };

    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    QTest::mouseClick(window.find<QPushButton>("exit_btn"), Qt::LeftButton);  // returns once closed

    EXPECT_TRUE(question_asked);
    EXPECT_FALSE(question_answered) << "the question outlived the run";
    EXPECT_FALSE(question_open_at_outcome) << "the outcome showed over the question";
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].text, QStringLiteral("请输入解密密码！"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return apply_button(window)->isEnabled(); }, kWaitMs));
    EXPECT_TRUE(window.root->isVisible());
    EXPECT_TRUE(window.find<QPushButton>("exit_btn")->isEnabled());
    EXPECT_FALSE(status_of(window).startsWith(QStringLiteral("正在停止")));

    // no run is left to ask about
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.gui->findChild<RunThread*>() == nullptr; }, kWaitMs));
    // With the thread gone, closing must go through without a question; the unchanged box count
    // below shows it.
    window.root->close();
    EXPECT_FALSE(window.root->isVisible());
    EXPECT_EQ(answerer.seen.size(), 1u);
}

// The run's workspace goes to a folder of the test's own while it lives.
class TemporaryLocation {
  public:
    // Points the usual names for the temporary folder, `TMPDIR` on POSIX systems and `TMP` and
    // `TEMP` on Windows, at `folder`. The folder is created first, so the variables do not name a
    // missing one.
    explicit TemporaryLocation(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
            // The old value has to be read before the next line overwrites it. An unset variable
            // gives a null array, which the destructor relies on.
            saved_.emplace_back(name, qgetenv(name));
            qputenv(name, QByteArray::fromStdString(folder.string()));
        }
    }
    ~TemporaryLocation() {
        for (const auto& [name, value] : saved_) {
            // Null means the variable did not exist before. Writing it back would leave it defined
            // but empty for later tests, so it is removed instead.
            if (value.isNull()) {
                qunsetenv(name);
            } else {
                qputenv(name, value);
            }
        }
    }

  private:
    // The names point at string literals, which outlive this object, so the bare pointers suffice.
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(RunControlTest, ExitDuringALongRunAsksThenStopsCleansUpAndTheProgramEndsWithZero) {
    TempWorkdir workdir;
    const std::filesystem::path dir = workdir.path();
    const TemporaryLocation temporary(dir / "tmp");
    // Checking large sources keeps the run busy for seconds; the files take no disk space. Their
    // digests are right, so a run that is not stopped ends in success, not in an error.
    std::string checksums;
    std::string digest;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        workdir.write("sour/" + name, "");
        // Growing an empty file fills it with zeros. 256 << 20 is 268435456 bytes, or 256 MiB, so
        // the eight files give the run 2 GiB to check.
        std::filesystem::resize_file(dir / "sour" / name, std::uintmax_t{256} << 20);
        // All eight files have the same content, so the digest is computed for the first one and
        // reused.
        if (digest.empty()) {
            digest = calculate_md5(dir / "sour" / name).value();
        }
        // The separator goes before each entry but the first, which leaves no trailing comma:
        // "big0.bin": "…", "big1.bin": "…".
        checksums += (i == 0 ? "\"" : ", \"") + name + "\": \"" + digest + "\"";
    }
    testing::write_zip(dir / "plain.zip", {{"notes.txt", "说明"}});
    testing::encode_patch(dir / "plain.zip", dir / "patch.dat", "pw");
    workdir.write("patch_app_config.json",
                  R"({"default_source_dir": "sour", "default_target_dir": "out", "checksums": {)" +
                      checksums + "}}");

    TestWindow window;
    MessageBoxAnswerer answerer(window);
    // the question speaks of the run, not of the program: "应用" alone reads as the program
    QStringList answers;
    // `answers` is not cleared between calls, so a question asked twice would lengthen the list
    // and fail the check on the labels.
    answerer.choose = [&](QMessageBox& box) {
        for (const QAbstractButton* button : box.buttons()) {
            answers.append(button->text());
        }
        return box.defaultButton();  // as Return
    };
    window.find<QLineEdit>("key_entry")->setText(QStringLiteral("pw"));
    // Both presses are timers so that they fire inside `exec` below; a window closed before the
    // loop starts could not end it. The second comes 300 ms later, when the run should be busy
    // with the sources.
    QTimer::singleShot(0, [&] { QTest::mouseClick(apply_button(window), Qt::LeftButton); });
    QTimer::singleShot(300, [&] {
        EXPECT_FALSE(apply_button(window)->isEnabled()) << "the run ended before 退出";
        QTest::mouseClick(window.find<QPushButton>("exit_btn"), Qt::LeftButton);
    });
    // A safety net that ends with this test: fired later, with no loop to end, it would end every
    // later test's message box at once.
    QTimer safety_net;
    safety_net.setSingleShot(true);
    // Leaves the loop with 99, so a program that does not end by itself fails the exit code check
    // instead of hanging.
    QObject::connect(&safety_net, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety_net.start(kWaitMs);

    // the program's own loop: it ends when the window closes
    const int exit_code = QApplication::exec();

    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(answerer.seen.size(), 1u) << "only the question, no message of the run's";
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("确认退出"));
    EXPECT_EQ(answerer.seen[0].text,
              QStringLiteral("正在生成 MOD。退出将停止生成：已写好的输出文件保持完整，"
                             "未写完的不会留下。\n确定要停止生成并退出吗？"));
    EXPECT_EQ(answers, QStringList({QStringLiteral("停止生成并退出"), QStringLiteral("继续生成")}));
    EXPECT_FALSE(window.root->isVisible());
    EXPECT_EQ(status_of(window), QStringLiteral("已停止"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "the run left its workspace";
    // The stop came while the sources were being checked, before the run had made its output
    // folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// Confirmed too late to stop anything: the run's outcome, already on its way, is shown, and once
// it is answered the window closes and the program ends.
TEST(RunControlTest, AConfirmedQuitEndsTheProgramOnceTheOutcomeOfTheRunIsShown) {
    TempWorkdir workdir;
    workdir.write("patch_app_config.json", "{}");
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    QPointer<RunThread> waiting;
    window.gui->start_thread = [&](RunThread& thread) {
        waiting = &thread;
        return true;
    };
    bool window_shown_at_outcome = false;
    answerer.choose = [&](QMessageBox& box) -> QAbstractButton* {
        if (box.windowTitle() != QStringLiteral("确认退出")) {
            // Noted while the box is open, because the window is already hidden by the time `exec`
            // returns.
            window_shown_at_outcome = window.root->isVisible();
            return box.button(QMessageBox::Ok);
        }
        // the run has written everything: its success is posted as the user confirms
        QTimer::singleShot(0, [&] {
            waiting->reporter().show_success_notes("成功", "补丁应用成功！",
                                                   success_notes("/games/MOD 输出"));
            EXPECT_TRUE(waiting->start_run());
        });
        return box.defaultButton();  // 停止生成并退出
    };
    QTest::mouseClick(apply_button(window), Qt::LeftButton);
    QTimer::singleShot(
        0, [&] { QTest::mouseClick(window.find<QPushButton>("exit_btn"), Qt::LeftButton); });
    QTimer safety_net;
    safety_net.setSingleShot(true);
    QObject::connect(&safety_net, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    safety_net.start(kWaitMs);

    const int exit_code = QApplication::exec();

    EXPECT_EQ(exit_code, 0);
    // The question and the success only: the run started without a password, yet its own error
    // must not add a third box.
    ASSERT_EQ(answerer.seen.size(), 2u);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("确认退出"));
    EXPECT_EQ(answerer.seen[1].text, QStringLiteral("补丁应用成功！"));
    EXPECT_TRUE(window_shown_at_outcome) << "the window closed before its outcome was read";
    EXPECT_FALSE(window.root->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(RunControlTest, ReportsFromAnotherThreadArriveInOrder) {
    TempWorkdir workdir;
    TestWindow window;
    MessageBoxAnswerer answerer(window);
    std::vector<int> shown;
    // Connected before the worker starts, so no change of the bar is missed. Values are stored as
    // whole percents.
    QObject::connect(window.find<QProgressBar>("progress_bar"), &QProgressBar::valueChanged,
                     [&](int value) { shown.push_back(value / testing::kBarStepsPerPercent); });

    QueuedRunReporter reporter;
    window.gui->connect_reporter(reporter);
    std::thread worker([&] {
        constexpr int kSteps = 2000;
        for (int step = 1; step <= kSteps; ++step) {
            // Runs from 1/2000 up to 1.0, about 20 steps to a percent, so the last report must
            // bring the bar to 100.
            reporter.update_progress(static_cast<double>(step) / kSteps);
            reporter.update_status("step " + std::to_string(step));
        }
        reporter.show_error("校验失败", "第二个");
        // Sent after the error, to show that reports behind a message box still arrive once it is
        // answered.
        reporter.update_status("发生错误");
    });
    // Joined before the event loop runs again, so the reports wait in the queue. This also
    // requires that reporting does not block: a `show_error` that waited for its answer would hang
    // here.
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return answerer.seen.size() == 1 && status_of(window) == QStringLiteral("发生错误");
        },
        kWaitMs));

    ASSERT_FALSE(shown.empty());
    // Equal neighbours are allowed, since several bar steps can fall in the same percent; a drop
    // would mean that reports overtook each other.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100);
    EXPECT_EQ(answerer.seen[0].progress_when_shown, 100);
    EXPECT_EQ(answerer.seen[0].title, QStringLiteral("校验失败"));
}

TEST(RunControlTest, ReportsForAClosedWindowAreDropped) {
    TempWorkdir workdir;
    auto window = std::make_unique<TestWindow>();
    MessageBoxAnswerer answerer(*window);
    QueuedRunReporter reporter;
    window->gui->connect_reporter(reporter);
    // Still undelivered when the window goes, as no event loop runs in between, so the test covers
    // a report queued before the closing as well as those sent after it.
    reporter.update_status("before");
    window->root.reset();

    std::thread worker([&] {
        reporter.update_progress(0.5);
        reporter.show_error("错误", "窗口已关闭");
        reporter.finish_run();
    });
    worker.join();
    // Delivers whatever is still queued. Without it the checks below could pass merely because
    // nothing had been handed over yet.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(answerer.seen.empty());
}

}  // namespace
}  // namespace patch_app
