#pragma once

// The number texts of the profiles: MODE, and the window's Left and Top.

#include <QString>

namespace vantro {

// The number at the beginning of the text: an optional sign, digits, and an
// optional decimal point (a period) with more digits. Leading spaces are
// skipped, so "  12" reads as 12, the same as the trimmed text that getIni
// gives. Anything after the number is ignored, exponents included ("1e400"
// reads as 1). A text that does not begin with a number reads as 0; one
// beyond the double range reads as the largest finite double of its sign.
double numberAtStart(const QString& text);

// The list index that a stored MODE stands for: its number rounded to the
// nearest whole number, a half to the even neighbour. A value that the mode
// list does not accept (outside -1..2) gives 0, copy, like a missing MODE.
int modeFromText(const QString& text);

// The stored MODE text of a list index: "0", "1", "2", or "-1".
QString modeText(int index);

// The stored text of a window coordinate in twips: a whole number as plain
// digits ("1500", "-45"); otherwise the shortest decimal, never an exponent,
// that numberAtStart reads back as the same single-precision number. Not a
// number and the infinities are stored as "0".
QString coordinateText(float twips);

// The coordinate a stored text stands for. present is false for an empty
// text, which means that nothing was stored.
double coordinateFromText(const QString& text, bool& present);

} // namespace vantro
