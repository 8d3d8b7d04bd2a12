#pragma once

#include <QWidget>

class QTabBar;

namespace vantro {

// A row of tabs over a framed page area, as a tab control draws it. The page
// itself stays empty: the window lays its controls over it. Ctrl+Tab and
// Ctrl+PageDown go to the next tab, Ctrl+Shift+Tab and Ctrl+PageUp to the
// one before, round the ends, wherever the focus is in the window, while the
// row is enabled.
class TabStrip : public QWidget {
    Q_OBJECT

public:
    TabStrip(const QStringList& captions, QWidget* parent);

    QTabBar* tabBar() const { return tabBar_; }
    QString selectedCaption() const;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void addSwitchingKeys();
    void switchBy(int step);

    QTabBar* tabBar_;
};

} // namespace vantro
