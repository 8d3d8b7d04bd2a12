#pragma once

#include <QTabBar>

namespace vantro {

// The tab row of a TabStrip. Qt's own accessible tab bar marks the current
// tab as focused wherever the focus is, and never as selected, so a screen
// reader cannot tell which tab is current; this row describes its tabs
// itself: the current one is selected, and focused only while the row has
// the focus. A switch is announced on the tab that is left and on the new one.
class TabRow : public QTabBar {
    Q_OBJECT

public:
    explicit TabRow(QWidget* parent);

private:
    void announceSwitchFrom(int left);

    int shownIndex_ = -1;
};

} // namespace vantro
