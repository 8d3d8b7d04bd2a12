#pragma once

#include <QRect>
#include <QtMath>

namespace vantro {

// Layouts are kept in twips, as they were designed: 15 twips to a pixel at
// 96 dots per inch. Qt's own high-DPI scaling does the rest.
inline constexpr int kTwipsPerPixel = 15;

inline int fromTwips(int twips)
{
    return qRound(twips / double(kTwipsPerPixel));
}

inline QSize fromTwips(QSize twips)
{
    return {fromTwips(twips.width()), fromTwips(twips.height())};
}

inline QRect fromTwips(QRect twips)
{
    return {fromTwips(twips.x()), fromTwips(twips.y()), fromTwips(twips.width()), fromTwips(twips.height())};
}

} // namespace vantro
