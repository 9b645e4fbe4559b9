#pragma once

#include <QLabel>
#include <QStringList>

namespace patch_app {

// The window's status bar. Its text wraps at any character onto at most kMostLines lines, the
// last of them cut short with "…" when even they cannot hold it, and the whole text is its
// tooltip: a note about the configuration or a long file name is never cut off unseen.
class StatusLine final : public QLabel {
    Q_OBJECT

  public:
    static constexpr int kMostLines = 3;

    explicit StatusLine(QWidget* parent);

    // Shows the text and puts it whole in the tooltip, wrapped there too.
    void show_text(const QString& text);
    // The lines as drawn at the current width.
    QStringList shown_lines() const;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The room for text inside the frame and the margin of a label this wide.
    int text_width(int width) const;
    QStringList lines_for(int text_width) const;
    int height_for_lines(int lines) const;
};

}  // namespace patch_app
