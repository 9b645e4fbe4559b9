/*
 * Sends hand-made drag and drop events to the patch window and checks which field they fill.
 * DropItems creates a real file and folder, drop_paths wraps paths as URLs, and drag_and_drop
 * plays the enter, move and drop sequence and reports what was accepted. The tests take a Fields
 * snapshot of the four entries before a drop and compare it whole afterwards, so a change in a
 * field that should stay untouched is noticed too.
 */
#include "ui/path_drop.hpp"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

using testing::MessageBoxAnswerer;
using testing::TempWorkdir;
using testing::TestWindow;

// A file and a folder with Chinese names and spaces, as a file manager would drag them.
struct DropItems {
    // Members are initialised in the order of their declaration, so base must stay the first one:
    // the other two are built from it. Forward slashes are used because QUrl hands local paths
    // back in that form.
    explicit DropItems(const TempWorkdir& workdir)
        : base(QDir::fromNativeSeparators(QString::fromStdString(path_to_utf8(workdir.path())))),
          file(base + QStringLiteral("/拖放 测试/补丁 文件.dat")),
          folder(base + QStringLiteral("/拖放 测试/游戏 数据")) {
        // Also creates the parent folder the file is written into, so it has to come before the
        // ofstream.
        std::filesystem::create_directories(path_from_utf8(folder.toStdString()));
        std::ofstream(path_from_utf8(file.toStdString())) << "patch";
    }
    QString base;
    QString file;
    QString folder;
};

struct DropOutcome {
    bool entered = false;  // the drag was accepted on entering
    bool dropped = false;  // the drop was accepted
};

// A drag that enters the widget and is released over it, with what mime carries.
DropOutcome drag_and_drop(QWidget* widget, const QMimeData& mime) {
    const QPoint at = widget->rect().center();
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    // Qt offers the enter event to the widget and then to its parents until one accepts it, and
    // sends the move and the drop to that one. The enter must therefore come first, and a drop
    // over a button or label can still reach the window.
    QApplication::sendEvent(widget, &enter);
    QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    EXPECT_EQ(enter.isAccepted(), move.isAccepted());
    if (drop.isAccepted()) {
        // Three actions were offered. Answering with a move would tell the source that it may
        // remove the original, so an accepted drop has to settle on copying.
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    }
    return {enter.isAccepted(), drop.isAccepted()};
}

DropOutcome drop_paths(QWidget* widget, const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths) {
        urls.append(QUrl::fromLocalFile(path));
    }
    mime.setUrls(urls);
    return drag_and_drop(widget, mime);
}

struct Fields {
    QString key, patch_file, source_dir, target_dir;
    // Compares the four strings member by member; a field added to the struct is included
    // automatically.
    bool operator==(const Fields&) const = default;
};

Fields fields_of(const TestWindow& window) {
    return {window.find<QLineEdit>("key_entry")->text(),
            window.find<QLineEdit>("patch_file_entry")->text(),
            window.find<QLineEdit>("source_dir_entry")->text(),
            window.find<QLineEdit>("target_dir_entry")->text()};
}

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it
// must stay in the same namespace as Fields.
void PrintTo(const Fields& fields, std::ostream* out) {
    *out << '{' << fields.key.toStdString() << " | " << fields.patch_file.toStdString() << " | "
         << fields.source_dir.toStdString() << " | " << fields.target_dir.toStdString() << '}';
}

QWidget* widget_named(const TestWindow& window, const char* name) {
    // The view compares characters, whereas == on two char pointers would compare addresses.
    if (QByteArrayView(name) == "window") {
        return window.root.get();
    }
    if (QByteArrayView(name) == "readme_text") {
        // A text edit is a scroll area and receives its drag events on the viewport, not on the
        // outer widget.
        return window.find<QPlainTextEdit>(name)->viewport();
    }
    return window.find<QWidget>(name);
}

constexpr const char* kEverySpot[] = {"window",           "key_entry",        "patch_file_entry",
                                      "source_dir_entry", "target_dir_entry", "apply_btn",
                                      "status_bar",       "readme_text"};

TEST(PathDropTest, ADroppedFileFillsThePatchFileWhereverItLands) {
    TempWorkdir workdir;
    workdir.write("readme.txt", "说明");
    const DropItems items(workdir);
    for (const char* spot : kEverySpot) {
        SCOPED_TRACE(spot);
        // A new window for each spot, so every drop starts from the default fields and cannot pass
        // because of an earlier one.
        TestWindow window;
        Fields expected = fields_of(window);
        expected.patch_file = items.file;

        const DropOutcome outcome = drop_paths(widget_named(window, spot), {items.file});

        EXPECT_TRUE(outcome.entered);
        EXPECT_TRUE(outcome.dropped);
        EXPECT_EQ(fields_of(window), expected);
    }
}

TEST(PathDropTest, ADroppedFolderFillsTheFolderFieldItLandsOnElseTheSourceFolder) {
    TempWorkdir workdir;
    workdir.write("readme.txt", "说明");
    const DropItems items(workdir);
    for (const char* spot : kEverySpot) {
        SCOPED_TRACE(spot);
        TestWindow window;
        Fields expected = fields_of(window);
        // Only the target entry takes a folder for itself; over the key or patch file entry it
        // still goes to the source folder. The expected path has no closing slash although the
        // dropped one does, so the window has to strip it.
        if (QByteArrayView(spot) == "target_dir_entry") {
            expected.target_dir = items.folder;
        } else {
            expected.source_dir = items.folder;
        }

        // as file managers send a folder: with a slash at the end
        const DropOutcome outcome =
            drop_paths(widget_named(window, spot), {items.folder + QLatin1Char('/')});

        EXPECT_TRUE(outcome.entered);
        EXPECT_TRUE(outcome.dropped);
        EXPECT_EQ(fields_of(window), expected);
    }
}

TEST(PathDropTest, DropsAreRefusedWhileARunIsInProgress) {
    TempWorkdir workdir;
    const DropItems items(workdir);
    TestWindow window;
    // Set up before the click, so that a message box at the end of the run cannot hold up the wait
    // further down.
    MessageBoxAnswerer answerer(window);
    const Fields before = fields_of(window);
    auto* apply_btn = window.find<QPushButton>("apply_btn");

    // Until the event loop runs, the run's end cannot reach the window: it is in progress.
    QTest::mouseClick(apply_btn, Qt::LeftButton);
    // Stops the test if no run has begun, because the refusals below would then prove nothing.
    ASSERT_FALSE(apply_btn->isEnabled());
    for (const char* spot : {"window", "patch_file_entry", "source_dir_entry"}) {
        SCOPED_TRACE(spot);
        for (const QString& path : {items.file, items.folder}) {
            const DropOutcome outcome = drop_paths(widget_named(window, spot), {path});
            EXPECT_FALSE(outcome.entered);
            EXPECT_FALSE(outcome.dropped);
        }
    }
    EXPECT_EQ(fields_of(window), before);

    // Waiting lets the event loop deliver the end of the run. The same file is then accepted,
    // which shows that the refusal was tied to the run and did not outlast it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return apply_btn->isEnabled(); }, 20000));
    EXPECT_TRUE(drop_paths(window.root.get(), {items.file}).dropped);
    EXPECT_EQ(fields_of(window).patch_file, items.file);
}

TEST(PathDropTest, OtherDropsAreRefusedAndNeverTypedIntoAField) {
    TempWorkdir workdir;
    const DropItems items(workdir);
    TestWindow window;
    // One snapshot serves every refused case, since none of those drops may change a field.
    const Fields before = fields_of(window);
    // The first case joins a file and a folder that would each be accepted alone; it is their
    // number that gets them refused.
    const struct {
        const char* name;
        QList<QUrl> urls;
    } refused[] = {
        {"two files", {QUrl::fromLocalFile(items.file), QUrl::fromLocalFile(items.folder)}},
        {"a web address", {QUrl(QStringLiteral("https://example.com/patch.dat"))}},
        {"a path that is gone", {QUrl::fromLocalFile(items.base + QStringLiteral("/不在 这里"))}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        for (const char* spot : {"window", "key_entry", "patch_file_entry", "target_dir_entry"}) {
            SCOPED_TRACE(spot);
            QMimeData mime;
            mime.setUrls(c.urls);
            // file managers also offer the addresses as text, which an entry would insert
            mime.setText(c.urls.front().toString());
            const DropOutcome outcome = drag_and_drop(widget_named(window, spot), mime);
            EXPECT_FALSE(outcome.entered);
            EXPECT_FALSE(outcome.dropped);
            EXPECT_EQ(fields_of(window), before);
        }
    }

    // Text without addresses is still the entries' own to take.
    QMimeData text;
    text.setText(QStringLiteral("拖入的文字"));
    // Comes last because it does change a field. The entry inserts the text into what it already
    // holds, so the check looks for it inside the field instead of expecting it alone.
    EXPECT_TRUE(drag_and_drop(window.find<QLineEdit>("patch_file_entry"), text).dropped);
    EXPECT_TRUE(fields_of(window).patch_file.contains(QStringLiteral("拖入的文字")));
}

}  // namespace
}  // namespace patch_app
