#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>

namespace vantro {

// Where the main window opens, in twips: at the stored Left and Top (the
// top-left corner of the screen when either is missing), pulled back onto the
// screen. A window larger than the screen keeps its right and bottom edges on
// the screen's, its left and top edges then lying off it.
QPointF openingPosition(const QString& leftText, const QString& topText, QSizeF windowTwips,
                        QSizeF screenTwips);

} // namespace vantro
