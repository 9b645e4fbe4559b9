/*
 * Puts a show-or-hide switch inside a password entry. Both icons are drawn once, in the entry's
 * text colour at the time of the call, and the action's toggled signal then changes echo mode,
 * icon and label together. The entry is the action's parent and deletes it.
 */
#include "ui/password_toggle.hpp"

#include <QAction>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace patch_app {
namespace {

// Drawn here rather than taken from a theme, which Windows has none of for this.
QIcon eye_icon(const QColor& colour, bool crossed) {
    constexpr int kSize = 32;
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath outline;
    outline.moveTo(3, 16);
    outline.quadTo(16, 3, 29, 16);
    outline.quadTo(16, 29, 3, 16);
    painter.drawPath(outline);
    // Set after the outline is drawn, so that the lids stay hollow and the pupil is filled.
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
    if (crossed) {
        painter.drawLine(QPointF(6, 27), QPointF(26, 5));
    }
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

QAction* add_password_toggle(QLineEdit* entry) {
    entry->setEchoMode(QLineEdit::Password);
    const QColor colour = entry->palette().color(QPalette::Text);
    const QIcon show_icon = eye_icon(colour, false);
    const QIcon hide_icon = eye_icon(colour, true);
    auto* toggle = new QAction(show_icon, QStringLiteral("显示密码"), entry);
    // Built from the entry's name, so the entry has to be named before this call.
    toggle->setObjectName(entry->objectName() + QStringLiteral("_show_action"));
    toggle->setCheckable(true);
    QObject::connect(
        toggle, &QAction::toggled, entry, [entry, toggle, show_icon, hide_icon](bool shown) {
            entry->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
            // Icon and label tell what the next press does, not the present state.
            toggle->setIcon(shown ? hide_icon : show_icon);
            toggle->setText(shown ? QStringLiteral("隐藏密码") : QStringLiteral("显示密码"));
        });
    entry->addAction(toggle, QLineEdit::TrailingPosition);
    return toggle;
}

}  // namespace patch_app
