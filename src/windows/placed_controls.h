#pragma once

#include "twips.h"

#include <QLabel>
#include <QString>

namespace vantro {

// A control of a window laid out in twips, under its own object name.
template <typename Widget>
Widget* placeControl(QWidget* container, const QString& name, QRect twips)
{
    auto* widget = new Widget(container);
    widget->setObjectName(name);
    widget->setGeometry(fromTwips(twips));
    return widget;
}

inline QLabel* placeLabel(QWidget* container, const QString& name, const QString& caption, QRect twips)
{
    auto* label = placeControl<QLabel>(container, name, twips);
    label->setText(caption);
    return label;
}

} // namespace vantro
