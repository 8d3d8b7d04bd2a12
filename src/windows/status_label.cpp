/*
 * Lays the label's text out by hand, one line after another while a whole line still fits the
 * height, and draws those lines itself.
 */
#include "status_label.h"

#include <QPainter>
#include <QTextLayout>

#include <vector>

namespace vantro {

void StatusLabel::paintEvent(QPaintEvent*)
{
    const QString shownText = text();
    const QFontMetrics metrics(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(shownText, font());
    layout.setTextOption(option);

    std::vector<QTextLine> lines;
    layout.beginLayout();
    // At a font height of 16, a label 40 high gets lines at 0 and 16 and stops at 32, since 48
    // exceeds 40. A label lower than one line gets none and paints nothing.
    for (qreal y = 0; y + metrics.height() <= height();) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width());
        line.setPosition(QPointF(0, y));
        lines.push_back(line);
        y += metrics.height();
    }
    layout.endLayout();
    if (lines.empty())
        return;

    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QTextLine& last = lines.back();
    const bool cut = last.textStart() + last.textLength() < shownText.size();
    // When text is left over, the last line is skipped here, as its elided form is drawn in its
    // place below.
    for (std::size_t i = 0; i + (cut ? 1 : 0) < lines.size(); ++i)
        lines[i].draw(&painter, {});
    if (cut) {
        // What does not fit ends the last line with an ellipsis.
        const QString rest = metrics.elidedText(shownText.mid(last.textStart()), Qt::ElideRight, width());
        painter.drawText(QPointF(0, last.position().y() + metrics.ascent()), rest);
    }
}

} // namespace vantro
