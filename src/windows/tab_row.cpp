/*
 * Gives the tab row its own accessible tree. A factory, installed when the first row is built,
 * answers for such a row with a page tab list whose children are the tabs and, after them, the
 * child widgets. A tab is no QObject, so an interface is made for it on first request, kept by its
 * index, and reads caption, place and state from the row each time it is asked. When the current
 * tab changes, the row also sends a selection event for the tab that was left.
 */
#include "tab_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <map>

namespace vantro {
namespace {

// One tab of the row, as a page tab that a screen reader can press.
class AccessibleTab : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AccessibleTab(QTabBar* row, int index) : row_(row), index_(index) {}

    // The interface stands for a position, not for one particular tab. It can outlive both the
    // row, when the guarded pointer turns null, and the tab at its index, so text, rect, state and
    // doAction check this before they read the row.
    bool isValid() const override { return row_ && index_ < row_->count(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(row_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text kind) const override
    {
        if (!isValid())
            return {};
        // The mnemonic mark is not part of the spoken name: "&Copy" is read as "Copy".
        if (kind == QAccessible::Name)
            return QString(row_->tabText(index_)).remove('&');
        if (kind == QAccessible::Description)
            return row_->tabToolTip(index_);
        return {};
    }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        // Tab rectangles are in the row's coordinates and accessibility wants the screen's; only
        // the corner has to be mapped, as the size stays the same.
        const QRect tab = row_->tabRect(index_);
        return QRect(row_->mapToGlobal(tab.topLeft()), tab.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.selectable = true;
        state.selected = index_ == row_->currentIndex();
        state.focused = state.selected && row_->hasFocus();
        state.disabled = !row_->isEnabled() || !row_->isTabEnabled(index_);
        state.invisible = !row_->isVisible() || !row_->isTabVisible(index_);
        state.offscreen = !row_->rect().intersects(row_->tabRect(index_));  // scrolled away
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The result is a bare pointer, so the cast to the action base has to happen here: that
        // base lies at another address than the first one, and the caller cannot adjust it
        // afterwards.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void doAction(const QString& name) override
    {
        // A press goes through the row's current index, so it sets off the same currentChanged as
        // a click on the tab.
        if (name == pressAction() && isValid())
            row_->setCurrentIndex(index_);
    }

private:
    QPointer<QTabBar> row_;
    int index_;
};

// The row: its tabs first, then its scroll buttons.
class AccessibleTabRow : public QAccessibleWidget {
public:
    explicit AccessibleTabRow(QTabBar* row) : QAccessibleWidget(row, QAccessible::PageTabList) {}

    ~AccessibleTabRow() override
    {
        // Registering a tab's interface handed it to Qt's accessibility cache, so it is deleted
        // there by its id; without this the entries would outlive the row.
        for (const auto& [index, id] : tabIds_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return row()->count() + QAccessibleWidget::childCount(); }

    QAccessibleInterface* child(int index) const override
    {
        if (index < 0)
            return nullptr;
        if (index < row()->count())
            return tab(index);
        // Past the tabs the index is shifted down to the widgets: with 3 tabs, child 4 is widget
        // child 1. indexOfChild adds the same shift back, and the two must stay in step.
        return QAccessibleWidget::child(index - row()->count());
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Tabs are matched by pointer, which works because tab() hands out the same interface each
        // time it is asked for an index.
        for (const auto& [index, id] : tabIds_)
            if (QAccessible::accessibleInterface(id) == child)
                return index;
        const int widget = QAccessibleWidget::indexOfChild(child);
        return widget < 0 ? -1 : row()->count() + widget;
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // The point comes in screen coordinates, while tabAt wants the row's own. The base class
        // gets the untouched screen point when no tab is hit.
        const QPoint point = row()->mapFromGlobal(QPoint(x, y));
        const int index = row()->tabAt(point);
        return index >= 0 ? tab(index) : QAccessibleWidget::childAt(x, y);
    }

    QAccessibleInterface* focusChild() const override
    {
        if (row()->hasFocus() && row()->currentIndex() >= 0)
            return tab(row()->currentIndex());
        return QAccessibleWidget::focusChild();
    }

    // Its own accessible name, else the current tab's caption.
    QString text(QAccessible::Text kind) const override
    {
        const QString text = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && text.isEmpty() && row()->currentIndex() >= 0)
            return QString(row()->tabText(row()->currentIndex())).remove('&');
        return text;
    }

private:
    QTabBar* row() const { return static_cast<QTabBar*>(widget()); }

    QAccessibleInterface* tab(int index) const
    {
        // An index seen before gives the interface made for it then; making a second one would
        // break the comparison in indexOfChild.
        const auto known = tabIds_.find(index);
        if (known != tabIds_.end())
            return QAccessible::accessibleInterface(known->second);
        auto* tab = new AccessibleTab(row(), index);
        tabIds_[index] = QAccessible::registerAccessibleInterface(tab);
        return tab;
    }

    // Tab index to cache id, filled on demand from const methods, hence mutable.
    mutable std::map<int, QAccessible::Id> tabIds_;
};

// Returning null tells Qt that this factory does not serve the class, so the search for an
// interface goes on elsewhere.
QAccessibleInterface* accessibleTabRow(const QString& className, QObject* object)
{
    if (className == QLatin1String(TabRow::staticMetaObject.className()) && object && object->isWidgetType())
        return new AccessibleTabRow(static_cast<QTabBar*>(object));
    return nullptr;
}

} // namespace

TabRow::TabRow(QWidget* parent) : QTabBar(parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleTabRow);
        return true;
    }();
    (void)installed;
    // Qt announces the tab that becomes current; the one left loses its
    // selected state unannounced.
    connect(this, &QTabBar::currentChanged, this, [this](int index) {
        // The signal carries only the new index, so the old one is remembered here: on a switch
        // from tab 0 to tab 2, left is 0 and shownIndex_ becomes 2. The first tab added finds -1,
        // which announces nothing.
        const int left = shownIndex_;
        shownIndex_ = index;
        announceSwitchFrom(left);
    });
}

void TabRow::announceSwitchFrom(int left)
{
    if (left < 0 || left >= count() || !QAccessible::isActive())
        return;
    QAccessibleEvent event(this, QAccessible::Selection);
    // The tab's index serves as the child index because the accessible row lists its tabs first.
    event.setChild(left);
    QAccessible::updateAccessibility(&event);
}

} // namespace vantro
