#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>

class QApplication;

namespace vantro {

// Japanese translations of Qt's own texts whatever the system's language,
// fonts that fall to an installed Japanese face, and the program's icon.
void setUpApplication(QApplication& app);

QIcon programIcon();
QPixmap bannerPixmap();  // the main window's picture, 234 x 89
// The windows' fonts are their own, set on the windows themselves: a platform
// theme sets the application's font and one per class of control, at start
// and whenever its settings change, and the fixed layouts would clip larger
// texts. Every property of these fonts is set, so that none comes from the
// theme's font for a class of control.
QFont windowFont();      // a Japanese gothic face, 9 pt
QFont statusLineFont();  // "ＭＳ Ｐゴシック" 8.25 pt
QFont smallFont();       // for controls whose text would not fit otherwise
// The font with each of its properties set.
QFont ownFont(QFont font);

} // namespace vantro
