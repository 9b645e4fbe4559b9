/*
 * Builds the real patch window in throwaway folders and checks what it shows at start: title,
 * fields, status line, readme panel, layout, password entry and choosers. The window reads its
 * configuration and readme from disk while it is constructed, so a test writes its files first and
 * creates TestWindow afterwards. Widgets are then looked up by name and their texts compared with
 * the exact Chinese wording, which ties these tests to both the names and the messages. Layout
 * checks use pixel rectangles inside a window whose size is fixed at 650 by 550.
 */
#include "ui/patch_app_gui.hpp"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "run/run_test_support.hpp"
#include "ui/queued_run_reporter.hpp"
#include "ui/status_line.hpp"
#include "ui/ui_test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace patch_app {
namespace {

using testing::TempWorkdir;
using testing::TestWindow;

// The lookup result is dereferenced without a check, so name has to belong to a line edit of this
// window.
QString entry_text(const TestWindow& window, const char* name) {
    return window.find<QLineEdit>(name)->text();
}

TEST(PatchAppGuiTest, WithoutConfigurationShowsDefaultsInFixedWindowAndSaysWhereToPutIt) {
    TempWorkdir workdir;
    // nothing beside the program either
    std::filesystem::create_directory(workdir.path() / "program");
    // The argument stands for the folder the program lies in. With both it and the working folder
    // empty, neither place of the search yields a configuration.
    TestWindow window(workdir.path() / "program");

    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("补丁应用工具"));
    EXPECT_EQ(window.find<QLabel>("title_label")->text(), QStringLiteral("补丁应用工具"));
    EXPECT_EQ(entry_text(window, "key_entry"), QString());
    EXPECT_EQ(entry_text(window, "patch_file_entry"), QStringLiteral("patch.dat"));
    EXPECT_EQ(entry_text(window, "source_dir_entry"), QStringLiteral("../sour"));
    EXPECT_EQ(entry_text(window, "target_dir_entry"), QStringLiteral("../chinese"));
    // The whole sentence is compared, so rewording the message in the window means changing it
    // here too.
    EXPECT_EQ(
        window.find<QLabel>("status_bar")->text(),
        QStringLiteral("未找到补丁配置：当前文件夹和程序所在文件夹都没有 patch_app_config.json。"
                       "请把本程序放到补丁所在文件夹中。"));
    EXPECT_EQ(window.find<QProgressBar>("progress_bar")->value(), 0);
    // tenths of a percent
    EXPECT_EQ(window.find<QProgressBar>("progress_bar")->maximum(), 1000);
    EXPECT_TRUE(window.find<QPushButton>("apply_btn")->isEnabled());
    EXPECT_EQ(window.find<QGroupBox>("config_group")->title(), QStringLiteral("补丁配置"));

    // Qt clamps a resize to the minimum and maximum size. With both at 650 by 550 the request for
    // 800 by 700 changes nothing, which is how the window stays fixed.
    window.root->resize(800, 700);
    EXPECT_EQ(window.root->size(), QSize(650, 550));
    EXPECT_EQ(window.root->minimumSize(), QSize(650, 550));
    EXPECT_EQ(window.root->maximumSize(), QSize(650, 550));
}

TEST(PatchAppGuiTest, ConfigurationSetsTitleAndFieldsKeyByKey) {
    TempWorkdir workdir;
    // Only the title and the source folder are given. The patch file and target folder must then
    // fall back one by one to their built-in values, instead of the file counting as a whole or
    // not at all.
    workdir.write("patch_app_config.json",
                  R"({"patch_title": "测试补丁 v2", "default_source_dir": "../游戏"})");
    TestWindow window;

    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("测试补丁 v2"));
    EXPECT_EQ(window.find<QLabel>("title_label")->text(), QStringLiteral("测试补丁 v2"));
    EXPECT_EQ(entry_text(window, "patch_file_entry"), QStringLiteral("patch.dat"));
    EXPECT_EQ(entry_text(window, "source_dir_entry"), QStringLiteral("../游戏"));
    EXPECT_EQ(entry_text(window, "target_dir_entry"), QStringLiteral("../chinese"));
}

// Started from another folder (a shortcut without its start folder), the program still finds
// its distribution: the configuration beside it, its readme, and its paths taken from there.
TEST(PatchAppGuiTest, AConfigurationBesideTheProgramServesAWindowStartedElsewhere) {
    TempWorkdir workdir;
    // The blank and the Chinese characters make the lookup go through real path conversion.
    // path_from_utf8 is needed because a narrow string is not taken as UTF-8 by std::filesystem on
    // every platform.
    const std::filesystem::path program = workdir.path() / path_from_utf8("分发 文件夹");
    workdir.write(program / "patch_app_config.json", R"({"patch_title": "程序旁的补丁",
        "patch_filename": "汉化.dat", "default_source_dir": "data",
        "default_target_dir": "../../.config/autostart"})");
    workdir.write(program / "readme.txt", "程序旁的说明");
    // Gives the text a field should show for a path taken from the program's folder. Separators
    // become native, but dots are not resolved, so "../chinese" is expected as the program folder
    // followed by "/../chinese" and not as a shortened path.
    const auto beside_program = [&](const char* relative) {
        return QString::fromStdString(
            path_to_utf8((program / path_from_utf8(relative)).make_preferred()));
    };
    {
        // This window lives in its own block, so it is gone before the second configuration is
        // written. Configuration is read at construction, which is why the second half needs a new
        // window.
        TestWindow window(program);
        EXPECT_EQ(window.root->windowTitle(), QStringLiteral("程序旁的补丁"));
        EXPECT_EQ(entry_text(window, "patch_file_entry"), beside_program("汉化.dat"));
        EXPECT_EQ(entry_text(window, "source_dir_entry"), beside_program("data"));
        // checked as written, relative to the program's folder: refused, the built-in one stands
        EXPECT_EQ(entry_text(window, "target_dir_entry"), beside_program("../chinese"));
        EXPECT_TRUE(
            window.find<QLabel>("status_bar")->text().contains(QStringLiteral("默认输出目录")));
        EXPECT_EQ(window.find<QPlainTextEdit>("readme_text")->toPlainText(),
                  QStringLiteral("程序旁的说明"));
    }

    // the working folder's own configuration comes first, as it always did
    workdir.write("patch_app_config.json", R"({"patch_title": "工作文件夹的补丁"})");
    TestWindow window(program);
    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("工作文件夹的补丁"));
    // Once the working folder's configuration is used, the defaults appear exactly as built in,
    // without the program's folder in front. The configuration beside the program adds nothing,
    // not even for keys the first one lacks.
    EXPECT_EQ(entry_text(window, "patch_file_entry"), QStringLiteral("patch.dat"));
    EXPECT_EQ(entry_text(window, "source_dir_entry"), QStringLiteral("../sour"));
    EXPECT_EQ(window.find<QLabel>("status_bar")->text(), QStringLiteral("准备就绪..."));
    // The program's folder still holds its readme.txt, yet the panel stays hidden: the readme is
    // taken from the same folder as the configuration.
    EXPECT_FALSE(window.find<QPlainTextEdit>("readme_text")->isVisible());
}

// A stranger's configuration may not point the fields anywhere: a refused default leaves the
// built-in one in its field, and the status line names each refused key with its value.
TEST(PatchAppGuiTest, UnsafeDefaultsLeaveTheBuiltInOnesAndTheStatusLineNamesThem) {
    TempWorkdir workdir;
    // Three ways of leaving the distribution: a drive path, a network share and a climb through
    // parent folders. In the raw string the doubled backslashes reach the JSON parser, which turns
    // each pair into one, so the value to be named is the one with single backslashes.
    workdir.write("patch_app_config.json", R"({"patch_filename": "C:\\补丁\\patch.dat",
        "default_source_dir": "//host/share", "default_target_dir": "../../.config/autostart"})");
    TestWindow window;

    EXPECT_EQ(entry_text(window, "patch_file_entry"), QStringLiteral("patch.dat"));
    EXPECT_EQ(entry_text(window, "source_dir_entry"), QStringLiteral("../sour"));
    EXPECT_EQ(entry_text(window, "target_dir_entry"), QStringLiteral("../chinese"));
    // Looks for three labels and the three refused values. Containment is enough here, so the
    // order and the punctuation between them are left open, and the same check can run again after
    // more text has joined the line.
    const auto expect_named = [](const QString& status) {
        for (const QString& named :
             {QStringLiteral("默认补丁文件"), QStringLiteral("C:\\补丁\\patch.dat"),
              QStringLiteral("默认源数据目录"), QStringLiteral("//host/share"),
              QStringLiteral("默认输出目录"), QStringLiteral("../../.config/autostart")}) {
            EXPECT_TRUE(status.contains(named))
                << named.toStdString() << " in " << status.toStdString();
        }
    };
    expect_named(window.find<QLabel>("status_bar")->text());

    // arguments the window ignores are named beside them, not instead of them
    window.gui->take_start_arguments({"--bogus"});
    // Read anew, because text() returns a copy and the earlier one dates from before the arguments
    // were taken.
    const QString status = window.find<QLabel>("status_bar")->text();
    expect_named(status);
    EXPECT_TRUE(status.contains(QStringLiteral("已忽略启动参数: --bogus"))) << status.toStdString();
}

TEST(PatchAppGuiTest, ConfigurationWithAByteOrderMarkIsReadAndABrokenOneIsShownInTheStatusLine) {
    TempWorkdir workdir;
    // The three bytes in front are the UTF-8 byte order mark. The brace ends the last hex escape;
    // a hex digit in its place would be read as part of that escape.
    workdir.write("patch_app_config.json", "\xEF\xBB\xBF{\"patch_title\": \"测试补丁\"}");
    {
        TestWindow window;
        EXPECT_EQ(window.root->windowTitle(), QStringLiteral("测试补丁"));
        EXPECT_EQ(window.find<QLabel>("status_bar")->text(), QStringLiteral("准备就绪..."));
    }

    // The text breaks off after a complete title entry. That title must not be used either: a file
    // that fails to parse leaves every field checked below at its built-in value.
    workdir.write("patch_app_config.json", R"({"patch_title": "测试补丁", "patch_filename": )");
    // Loads the same broken file directly to learn the error text, so the test does not depend on
    // the parser's wording. The assertion has to come before the dereference below, as reading an
    // empty optional is undefined.
    const std::optional<std::string> error = load_config(kConfigFileName).load_error;
    ASSERT_TRUE(error.has_value());
    TestWindow window;
    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("补丁应用工具"));
    EXPECT_EQ(entry_text(window, "patch_file_entry"), QStringLiteral("patch.dat"));
    EXPECT_EQ(entry_text(window, "source_dir_entry"), QStringLiteral("../sour"));
    EXPECT_EQ(entry_text(window, "target_dir_entry"), QStringLiteral("../chinese"));
    EXPECT_EQ(window.find<QLabel>("status_bar")->text(),
              QStringLiteral("读取补丁配置失败: ") + QString::fromStdString(*error));
}

TEST(PatchAppGuiTest, ReadmeIsShownReadOnlyOrReportsWhyNot) {
    // Pairs the raw bytes of a readme with the text the panel should show. CR LF, a lone CR and a
    // lone LF each become one line break, and text that is not valid UTF-8 is replaced as a whole
    // by a message, even when it starts with readable characters.
    const struct {
        const char* name;
        std::string bytes;
        QString shown;
    } cases[] = {
        {"line ends", "第一行\r\n第二行\rthird\nfourth",
         QStringLiteral("第一行\n第二行\nthird\nfourth")},
        {"empty", "", QString()},
        {"not UTF-8", "\xb5\xda\xd2\xbb\xd0\xd0",
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 不是有效的 UTF-8 文本")},
        {"truncated sequence", "ok \xe4\xb8",
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 不是有效的 UTF-8 文本")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkdir workdir;
        workdir.write("readme.txt", c.bytes);
        TestWindow window;
        const auto* readme = window.find<QPlainTextEdit>("readme_text");
        EXPECT_EQ(readme->toPlainText(), c.shown);
        // Holds for the empty readme too: a file without content keeps the panel, whereas a
        // missing file hides it.
        EXPECT_TRUE(readme->isVisible());
        EXPECT_TRUE(readme->isReadOnly());
    }
}

TEST(PatchAppGuiTest, UnreadableReadmeReportsTheError) {
    TempWorkdir workdir;
    // A folder with the readme's name exists but cannot be read as a file. Only the start of the
    // message is compared, leaving the reason after it open.
    std::filesystem::create_directory(workdir.path() / "readme.txt");
    TestWindow window;
    EXPECT_TRUE(window.find<QPlainTextEdit>("readme_text")
                    ->toPlainText()
                    .startsWith(QStringLiteral("读取 readme.txt 失败: ")));
}

// The window opens whatever the readme is: a pipe that never ends, a device that gives bytes for
// ever and a link are not read, nor a file beyond what anyone reads; the panel says why.
TEST(PatchAppGuiTest, OnlyAnOrdinaryReadmeOfAReadableSizeIsShown) {
    // 4 << 20 is 4194304 bytes, the 4 MiB named in the message. The limit counts bytes and not
    // characters.
    constexpr std::size_t kLimit = std::size_t{4} << 20;
    // whole lines of Chinese text, as a long readme has
    std::string longest;
    while (longest.size() + 16 <= kLimit) {
        longest += "说明文字 第一行\n";
    }
    // A line takes 23 bytes in UTF-8, so 182361 of them make 4194303 bytes and a single 'x' fills
    // the last one. The exact length matters because the next case adds just one byte to cross the
    // limit.
    longest.append(kLimit - longest.size(), 'x');
    ASSERT_EQ(longest.size(), kLimit);
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        QString shown;
    } cases[] = {
        {"at the limit", [&](const std::filesystem::path& at) { testing::write_file(at, longest); },
         QString::fromStdString(longest)},
        {"beyond the limit",
         [&](const std::filesystem::path& at) { testing::write_file(at, longest + "x"); },
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 超过 4 MiB")},
#ifndef _WIN32
        {"pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 不是文件，而是一个管道")},
        // a link is not followed, whatever it names: a device that never ends, or a private
        // file of the user's that the distribution's readme would otherwise show
        {"link to an endless device",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 不是文件，而是一个链接")},
        {"link to a private file",
         [](const std::filesystem::path& at) {
             const std::filesystem::path secret = at.parent_path() / "id_private";
             testing::write_file(secret, "PRIVATE KEY");
             // The owner may read the file, so following the link would succeed. The refusal
             // therefore has to come from its being a link and not from missing rights.
             std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
             std::filesystem::create_symlink(secret, at);
         },
         QStringLiteral("读取 readme.txt 失败: 'readme.txt' 不是文件，而是一个链接")},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkdir workdir;
        // An ASSERT that fails inside a maker leaves only that lambda, so the loop would still go
        // on to build the window.
        c.make(workdir.path() / "readme.txt");
        // Construction returning at all is part of the check: opening a pipe that nobody writes to
        // blocks, and reading the device to its end would never finish.
        TestWindow window;
        const auto* readme = window.find<QPlainTextEdit>("readme_text");
        // In the case at the limit the expected prefix is the entire file. The failure output is
        // cut to 200 characters, since the panel may hold megabytes.
        EXPECT_TRUE(readme->toPlainText().startsWith(c.shown))
            << readme->toPlainText().left(200).toStdString();
        EXPECT_TRUE(readme->isVisible());
    }
}

TEST(PatchAppGuiTest, MarkupInTheTitleIsShownAsTypedAndTheGroupKeepsOnlyItsInnerPadding) {
    TempWorkdir workdir;
    workdir.write("patch_app_config.json", R"({"patch_title": "<b>粗体</b> & <i>补丁</i>"})");
    TestWindow window;

    const auto* title = window.find<QLabel>("title_label");
    EXPECT_EQ(title->text(), QStringLiteral("<b>粗体</b> & <i>补丁</i>"));
    // QLabel's default format guesses from the content and would render these tags. The title
    // comes from a configuration file, so the format has to be fixed to plain text; the status
    // line can quote such values and needs the same.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.find<QLabel>("status_bar")->textFormat(), Qt::PlainText);
    // 10 px from the title line to the group, 20 px from the group to the bar
    const QRect group = window.place_of("config_group");
    // QRect::bottom() is the last row inside the rectangle, so the + 1 steps to the first row
    // below it before the gap is counted.
    EXPECT_EQ(group.top(), window.place_of("title_label").bottom() + 1 + 10);
    EXPECT_EQ(window.place_of("progress_bar").top(), group.bottom() + 1 + 20);
}

TEST(PatchAppGuiTest, WithoutReadmeThePanelGoesAndTheRestKeepTheirPlaces) {
    TempWorkdir with_readme_dir;
    with_readme_dir.write("readme.txt", "说明");
    TestWindow with_readme;
    // Has to be created after the first window: it becomes the new working folder, and the first
    // window must already have read its readme by then.
    TempWorkdir without_readme_dir;
    TestWindow without_readme;

    EXPECT_TRUE(with_readme.find<QWidget>("readme_text")->isVisible());
    EXPECT_FALSE(without_readme.find<QWidget>("readme_text")->isVisible());
    for (const char* name :
         {"title_label", "config_group", "progress_bar", "apply_btn", "exit_btn", "status_bar"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(without_readme.place_of(name), with_readme.place_of(name));
    }
    const QRect status = without_readme.place_of("status_bar");
    // Rows run from 0 to 549 in a window 550 high, so the status bar sits flush with the bottom
    // edge.
    EXPECT_EQ(status.bottom(), 549);
    EXPECT_EQ(status.width(), 650);
    // The readme takes what the others leave, with its padding around it.
    const QRect readme = with_readme.place_of("readme_text");
    EXPECT_EQ(readme.top(), with_readme.place_of("apply_btn").bottom() + 1 + 10 + 10);
    EXPECT_EQ(readme.bottom() + 1 + 10, status.top());
    EXPECT_EQ(readme.left(), 20);
    // Columns end at 649, so a right edge of 629 leaves columns 630 to 649 free, the same 20 as on
    // the left.
    EXPECT_EQ(readme.right(), 649 - 20);
}

// A status wider than the bar wraps onto lines of its own, and beyond the last of them is cut
// short; its tooltip holds it whole, and the bar grows upwards from the window's bottom edge.
TEST(PatchAppGuiTest, ALongStatusWrapsOrIsCutShortWithTheWholeTextInItsTooltip) {
    TempWorkdir workdir;
    workdir.write("patch_app_config.json", "{}");
    workdir.write("readme.txt", "说明");
    TestWindow window;
    QueuedRunReporter reporter;
    window.gui->connect_reporter(reporter);
    auto* status = window.find<StatusLine>("status_bar");
    ASSERT_NE(status, nullptr);
    const QFontMetrics metrics = status->fontMetrics();
    // The width one line of text may take: the label's contents less its margin on both sides.
    const int room = status->contentsRect().width() - 2 * status->margin();
    QString two_lines = QStringLiteral("正在处理: 数据/");
    // Measured with the label's own font, so the case works whatever font is installed. The text
    // grows to about one and a half times the room, too much for one line but little enough for
    // two. Its doubled blanks show whether wrapping and the tooltip preserve spaces.
    while (metrics.horizontalAdvance(two_lines) < room * 3 / 2) {
        two_lines += QStringLiteral(" 汉化  字幕");
    }
    // a path has no spaces to break at
    const QString cut = QStringLiteral("正在处理: ") + QString(2000, QLatin1Char('x'));

    const struct {
        const char* name;
        QString text;
        qsizetype lines;
    } cases[] = {
        {"one line", QStringLiteral("就绪"), 1},
        {"two lines", two_lines, 2},
        {"cut short", cut, StatusLine::kMostLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reporter.update_status(c.text.toStdString());
        // The wait runs the event loop, through which the reporter's text reaches the label; the
        // geometry is of no use before it has arrived.
        ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == c.text; }, 5000));
        // A label with a new height only requests a new layout, which Qt carries out later.
        // Activating it now keeps the rectangles below from being the old ones.
        window.root->layout()->activate();

        QTextDocument tooltip;
        // The tooltip is HTML, so it is parsed back to plain text. HTML merges runs of blanks and
        // reads angle brackets as tags, hence the comparison also proves that the text was escaped
        // and its blanks were kept.
        tooltip.setHtml(status->toolTip());
        EXPECT_EQ(tooltip.toPlainText(), c.text);
        const QStringList lines = status->shown_lines();
        ASSERT_EQ(lines.size(), c.lines) << lines.join(QLatin1Char('|')).toStdString();
        for (const QString& line : lines) {
            EXPECT_LE(metrics.horizontalAdvance(line), room) << line.toStdString();
        }
        if (c.text == cut) {
            EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
            // Without the closing ellipsis, U+2026, the shown lines must be an unaltered beginning
            // of the full text.
            EXPECT_TRUE(c.text.startsWith(lines.join(QString()).chopped(1)));
        } else {
            EXPECT_EQ(lines.join(QString()), c.text);
        }
        const QRect place = window.place_of("status_bar");
        EXPECT_EQ(place.bottom(), 549);
        EXPECT_EQ(place.width(), 650);
        // A lower bound only, because the bar's height may include margins besides its lines.
        EXPECT_GE(place.height(), c.lines * metrics.lineSpacing());
        EXPECT_EQ(window.place_of("readme_text").bottom() + 1 + 10, place.top());
    }
}

TEST(PatchAppGuiTest, PasswordIsNeverShown) {
    TempWorkdir workdir;
    TestWindow window;
    auto* key_entry = window.find<QLineEdit>("key_entry");
    QTest::keyClicks(key_entry, QStringLiteral("s3cret"));
    // Chinese characters have no key code of their own, so they are sent as the text of an unknown
    // key, much as an input method would deliver them.
    QTest::sendKeyEvent(QTest::Click, key_entry, Qt::Key_unknown, QStringLiteral("密码"),
                        Qt::NoModifier);

    EXPECT_EQ(key_entry->text(), QStringLiteral("s3cret密码"));
    EXPECT_EQ(key_entry->echoMode(), QLineEdit::Password);
    // text() returns what was typed, displayText() what the echo mode puts on screen. Fragments
    // are searched for, so a partly masked password would fail as well.
    EXPECT_FALSE(key_entry->displayText().contains(QStringLiteral("s3")));
    EXPECT_FALSE(key_entry->displayText().contains(QStringLiteral("密")));
}

TEST(PatchAppGuiTest, ChoosersFillTheirFieldUnlessCancelled) {
    const struct {
        const char* button;
        const char* entry;
        QString title;
        QString filter;  // empty for folder choosers
    } choosers[] = {
        {"patch_file_browse_btn", "patch_file_entry", QStringLiteral("选择补丁文件"),
         QStringLiteral("DAT files (*.dat);;All files (*.*)")},
        {"source_dir_browse_btn", "source_dir_entry", QStringLiteral("选择源数据目录"), QString()},
        {"target_dir_browse_btn", "target_dir_entry", QStringLiteral("选择目标输出目录"),
         QString()},
    };
    TempWorkdir workdir;
    TestWindow window;
    QString answer;
    QStringList asked;
    // Replaces the system dialog, which would wait for a user. The answer is captured by
    // reference, so the loop below can change it between two clicks.
    window.gui->choose_file = [&](QWidget* parent, const QString& title, const QString& filter) {
        EXPECT_EQ(parent, window.root.get());
        asked << title << filter;
        return answer;
    };
    window.gui->choose_folder = [&](QWidget* parent, const QString& title,
                                    const QString& start_dir) {
        EXPECT_EQ(parent, window.root.get());
        // where the system chooses, until a search found the game's folder
        EXPECT_EQ(start_dir, QString());
        // The empty string takes the filter's place, so both kinds of chooser record two entries
        // and one comparison serves them.
        asked << title << QString();
        return answer;
    };
    for (const auto& chooser : choosers) {
        SCOPED_TRACE(chooser.button);
        const QString before = entry_text(window, chooser.entry);
        auto* button = window.find<QPushButton>(chooser.button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QStringLiteral("浏览..."));

        asked.clear();
        // An empty answer is how a chooser reports that it was cancelled; the field must keep its
        // former text.
        answer.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(asked, QStringList({chooser.title, chooser.filter}));
        EXPECT_EQ(entry_text(window, chooser.entry), before);

        answer = QStringLiteral("/数据/chosen path");
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(entry_text(window, chooser.entry), answer);
    }
}

}  // namespace
}  // namespace patch_app
