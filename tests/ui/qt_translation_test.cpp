#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <memory>

#include <gtest/gtest.h>

#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

using testing::TempWorkdir;
using testing::TestWindow;

// Qt's own texts stand beside the window's: a message box's button and an entry's context menu
// speak Chinese too, in the words of Qt's own translation ("撤消", not "撤销").
TEST(QtTranslationTest, QtsOwnButtonsAndMenusAreChinese) {
    TempWorkdir workdir;
    TestWindow window;

    QMessageBox box(QMessageBox::Information, QStringLiteral("成功"),
                    QStringLiteral("补丁应用成功！"), QMessageBox::Ok, window.root.get());
    box.show();
    ASSERT_NE(box.button(QMessageBox::Ok), nullptr);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    box.close();

    const std::unique_ptr<QMenu> menu(
        window.find<QLineEdit>("key_entry")->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts.append(action->text().remove(QLatin1Char('&')));
        }
    }
    const QString joined = texts.join(QLatin1Char('|'));
    for (const QString& chinese :
         {QStringLiteral("撤消"), QStringLiteral("剪切"), QStringLiteral("复制"),
          QStringLiteral("粘贴"), QStringLiteral("删除"), QStringLiteral("全选")}) {
        EXPECT_TRUE(joined.contains(chinese))
            << chinese.toStdString() << " in " << joined.toStdString();
    }
    EXPECT_FALSE(joined.contains(QStringLiteral("Select All"))) << joined.toStdString();
}

}  // namespace
}  // namespace patch_app
