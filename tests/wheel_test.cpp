/*
 * Turns the wheel over the mode list and the tab row, each with and without the focus, and expects
 * a new entry only in the focused mode list. Each case picks the control, sets the focus, turns
 * the wheel through the X server and compares the index before and after. A counter on the control
 * proves that the wheel arrived, so an unchanged index means the control ignored it.
 */
#include "desktop_support.h"
#include "tab_strip.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QWheelEvent>

namespace vantro::test {
namespace {

// Counts the wheel events that reach a widget, before its own handling.
class WheelCounter : public QObject {
public:
    explicit WheelCounter(QWidget* target) : QObject(target) { target->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel)
            ++count;
        // False lets the event go on to the control, whose own reaction is what the test measures.
        return false;
    }
};

enum class Control { ModeList, Tabs };

struct WheelCase {
    const char* name;
    Control control;
    bool focused;
    bool changes;
};

class TheWheel : public DesktopTest, public ::testing::WithParamInterface<WheelCase> {
protected:
    QWidget* target() const
    {
        // The cast gives both branches one pointer type, which the conditional needs.
        return GetParam().control == Control::ModeList ? static_cast<QWidget*>(form->Combo1)
                                                       : form->TabStrip1->tabBar();
    }
    int value() const
    {
        return GetParam().control == Control::ModeList ? form->Combo1->currentIndex()
                                                       : form->TabStrip1->tabBar()->currentIndex();
    }
};

TEST_P(TheWheel, ChangesAControlOnlyWhenItHasTheFocusAndNeverTheTabs)
{
    QWidget* control = target();
    QWidget* focus = GetParam().focused ? control : form->Text1[0];
    focus->setFocus();
    ASSERT_TRUE(waitFor([&] { return focus->hasFocus(); }));
    const int before = value();
    // At the first entry a turn towards the user has somewhere to go; at the last one a list that
    // reacts would look unchanged.
    ASSERT_EQ(before, 0);  // コピー, Folder1
    WheelCounter counter(control);
    input->moveOnto(*control);
    input->turnWheel(-3);  // towards the user: the next entries
    // Three notches make three events. Without this wait the cases that expect no change would
    // pass before any event came.
    ASSERT_TRUE(waitFor([&] { return counter.count >= 3; })) << counter.count << " wheel events arrived";
    EXPECT_EQ(value() != before, GetParam().changes) << "now at " << value();
    // Holds in the unfocused cases too: the wheel must not pull the focus from the line edit.
    EXPECT_TRUE(focus->hasFocus());
}

INSTANTIATE_TEST_SUITE_P(Controls, TheWheel,
                         ::testing::Values(WheelCase{"mode_list_unfocused", Control::ModeList, false, false},
                                           WheelCase{"mode_list_focused", Control::ModeList, true, true},
                                           WheelCase{"tabs_unfocused", Control::Tabs, false, false},
                                           WheelCase{"tabs_focused", Control::Tabs, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
