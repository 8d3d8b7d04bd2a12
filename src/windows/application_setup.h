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
QFont statusLineFont();  // "ＭＳ Ｐゴシック" 8.25 pt
QFont smallFont();   // for controls whose text would not fit otherwise

} // namespace vantro
