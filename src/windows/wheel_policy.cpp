/*
 * Holds wheel events back from a control with an event filter, which lets them through only if it
 * was made to heed the focus and the control has it.
 */
#include "wheel_policy.h"

#include <QEvent>
#include <QWidget>

namespace vantro {
namespace {

class WheelFilter : public QObject {
public:
    // The control is the filter's parent and deletes it, so control_ stays valid for the filter's
    // working life and nobody else needs to keep it.
    WheelFilter(QWidget* control, bool withFocus) : QObject(control), control_(control), withFocus_(withFocus)
    {
        control->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != control_ || event->type() != QEvent::Wheel)
            return false;
        if (withFocus_ && control_->hasFocus())
            return false;
        // Left to the parents, which do nothing with it.
        event->ignore();
        return true;
    }

private:
    QWidget* control_;
    bool withFocus_;
};

} // namespace

void turnByWheelOnlyWithFocus(QWidget* control)
{
    // With WheelFocus a turn could first give the control the focus and then pass the filter.
    if (control->focusPolicy() == Qt::WheelFocus)
        control->setFocusPolicy(Qt::StrongFocus);
    new WheelFilter(control, true);
}

void neverTurnByWheel(QWidget* control)
{
    new WheelFilter(control, false);
}

} // namespace vantro
