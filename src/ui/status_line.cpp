/*
 * Draws a label's text itself, on a limited number of lines, and reports a height that fits them.
 * lines_for does the wrapping, and painting, shown_lines and heightForWidth share it, so the
 * height asked for matches the lines drawn. Widths passed to it are already free of frame and
 * margin; the size hints add both back. Text goes in through show_text, which keeps the tooltip in
 * step.
 */
#include "ui/status_line.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace patch_app {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The width hint is ignored, so a long text cannot widen the window; the height follows from
    // the width the layout gives.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StatusLine::show_text(const QString& text) {
    setText(text);
    // as rich text, which a tooltip wraps; plain text would be one line wider than the screen
    setToolTip(text.isEmpty() ? QString()
                              : QStringLiteral("<p style=\"white-space: pre-wrap\">") +
                                    text.toHtmlEscaped() + QStringLiteral("</p>"));
    updateGeometry();
}

int StatusLine::text_width(int width) const {
    // At least 1, so a label narrower than its own frame and margins still gives the text layout a
    // positive width.
    return std::max(1, width - 2 * frameWidth() - 2 * margin());
}

QStringList StatusLine::lines_for(int width) const {
    QString text = this->text();
    // a line break inside a name from the distribution would count as a line of its own
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (text.isEmpty()) {
        return {QString()};
    }
    QTextLayout layout(text, font());
    QTextOption option;
    // a path has no spaces to break at
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With two lines stored, the third takes the text from its own start to the end;
        // elidedText leaves it whole when it fits.
        if (lines.size() == kMostLines - 1) {
            // the last line takes the rest, cut where it runs out
            lines.append(
                fontMetrics().elidedText(text.mid(line.textStart()), Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

QStringList StatusLine::shown_lines() const {
    return lines_for(text_width(width()));
}

int StatusLine::height_for_lines(int lines) const {
    return lines * fontMetrics().lineSpacing() + 2 * frameWidth() + 2 * margin();
}

bool StatusLine::hasHeightForWidth() const {
    return true;
}

int StatusLine::heightForWidth(int width) const {
    return height_for_lines(static_cast<int>(lines_for(text_width(width)).size()));
}

QSize StatusLine::sizeHint() const {
    // While the label has no width yet, the height is worked out for the minimum one.
    const int width = this->width() > 0 ? this->width() : minimumSizeHint().width();
    return {width, heightForWidth(width)};
}

QSize StatusLine::minimumSizeHint() const {
    const int width = fontMetrics().averageCharWidth() * 10 + 2 * frameWidth() + 2 * margin();
    return {width, height_for_lines(1)};
}

void StatusLine::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area =
        contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    const QStringList lines = lines_for(area.width());
    const int line_height = fontMetrics().lineSpacing();
    // Centres the lines as a block: two lines of 16 in an area 60 high start 14 below its top.
    int top = area.top() + (area.height() - static_cast<int>(lines.size()) * line_height) / 2;
    painter.setPen(palette().color(foregroundRole()));
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), top, area.width(), line_height),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        top += line_height;
    }
}

}  // namespace patch_app
