#include "tab_strip.h"

#include "wheel_policy.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

namespace vantro {

TabStrip::TabStrip(const QStringList& captions, QWidget* parent) : QWidget(parent), tabBar_(new QTabBar(this))
{
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    for (const QString& caption : captions)
        tabBar_->addTab(caption);
    setFocusProxy(tabBar_);
    // A tab switch stores one profile and loads another: never by the wheel.
    neverTurnByWheel(tabBar_);
    connect(tabBar_, &QTabBar::currentChanged, this, &TabStrip::clicked);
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
    const int top = tabBar_->sizeHint().height() - style()->pixelMetric(QStyle::PM_TabBarBaseOverlap, nullptr, this);
    frame.rect = QRect(0, top, width(), height() - top);
    frame.tabBarSize = tabBar_->sizeHint();
    frame.tabBarRect = tabBar_->geometry();
    frame.shape = QTabBar::RoundedNorth;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

} // namespace vantro
