#include "window_placement.h"

#include "profile_numbers.h"

namespace vantro {
namespace {

// Keeps one coordinate between 0 and the room the screen leaves; the room
// wins when the window is larger than the screen.
double pulledOnto(double coordinate, qreal window, qreal screen)
{
    const float room = static_cast<float>(screen) - static_cast<float>(window);
    if (coordinate < 0)
        coordinate = 0;
    if (coordinate > room)
        coordinate = room;
    return coordinate;
}

} // namespace

QPointF openingPosition(const QString& leftText, const QString& topText, QSizeF windowTwips, QSizeF screenTwips)
{
    bool hasLeft = false, hasTop = false;
    double x = coordinateFromText(leftText, hasLeft);
    double y = coordinateFromText(topText, hasTop);
    if (!hasLeft || !hasTop)
        x = y = 0;
    return {pulledOnto(x, windowTwips.width(), screenTwips.width()),
            pulledOnto(y, windowTwips.height(), screenTwips.height())};
}

} // namespace vantro
