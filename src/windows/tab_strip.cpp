/*
 * Joins a tab bar and a painted frame into one tab control. The bar is placed by hand at the top
 * on each resize, and the frame below it is measured from the same size hint. The shortcuts move
 * the bar's current index, and a change of that index, from whatever source, is passed on as
 * clicked().
 */
#include "tab_strip.h"

#include "tab_row.h"
#include "wheel_policy.h"

#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

namespace vantro {

TabStrip::TabStrip(const QStringList& captions, QWidget* parent) : QWidget(parent), tabBar_(new TabRow(this))
{
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    for (const QString& caption : captions)
        tabBar_->addTab(caption);
    setFocusProxy(tabBar_);
    // A tab switch stores one profile and loads another: never by the wheel.
    neverTurnByWheel(tabBar_);
    // Connected after the tabs are added, so the first tab becoming current while the row fills
    // emits no clicked().
    connect(tabBar_, &QTabBar::currentChanged, this, &TabStrip::clicked);
    addSwitchingKeys();
}

// As in the desktop's other tabbed windows. X reports Shift+Tab as Backtab;
// both spellings are bound.
void TabStrip::addSwitchingKeys()
{
    const struct {
        QKeyCombination keys;
        int step;
    } bindings[] = {
        {Qt::CTRL | Qt::Key_Tab, 1},
        {Qt::CTRL | Qt::Key_PageDown, 1},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, -1},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, -1},
        {Qt::CTRL | Qt::Key_PageUp, -1},
    };
    for (const auto& binding : bindings) {
        auto* shortcut = new QShortcut(QKeySequence(binding.keys), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, step = binding.step] { switchBy(step); });
    }
}

void TabStrip::switchBy(int step)
{
    const int count = tabBar_->count();
    // This also keeps a row without tabs from dividing by zero below.
    if (count < 2 || !tabBar_->isEnabled())
        return;
    // Adding count keeps the sum from going negative, since % would keep the sign: with 3 tabs,
    // one back from 0 is (0 - 1 + 3) % 3 = 2, and one on from 2 is 6 % 3 = 0.
    tabBar_->setCurrentIndex((tabBar_->currentIndex() + step + count) % count);
}

QString TabStrip::selectedCaption() const
{
    return tabBar_->tabText(tabBar_->currentIndex());
}

void TabStrip::resizeEvent(QResizeEvent*)
{
    tabBar_->setGeometry(0, 0, width(), tabBar_->sizeHint().height());
}

void TabStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The frame begins above the bar's lower edge by the style's overlap, so the two meet without
    // a gap: a bar 30 high with an overlap of 2 puts it at 28.
    const int top = tabBar_->sizeHint().height() - style()->pixelMetric(QStyle::PM_TabBarBaseOverlap, nullptr, this);
    frame.rect = QRect(0, top, width(), height() - top);
    frame.tabBarSize = tabBar_->sizeHint();
    frame.tabBarRect = tabBar_->geometry();
    frame.shape = QTabBar::RoundedNorth;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

} // namespace vantro
