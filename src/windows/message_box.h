#pragma once

#include <QString>

class QWidget;

namespace vantro {

// Modal message boxes titled with the program's name, without an icon.

// An OK box; the detail text, when given, is behind the box's details button.
void showMessage(QWidget* parent, const QString& text, const QString& detail = {});

// Yes and No, Yes the default. True for Yes.
bool askYesNo(QWidget* parent, const QString& text);

} // namespace vantro
