#pragma once

class QWidget;

namespace vantro {

// Where the wheel may change a control. Qt turns whatever lies under the
// pointer; on the desktop the window's layout comes from, the wheel reaches
// only the control with the focus, so a pointer passing over the mode list
// never turns a copy into a move unseen.

// The control changes by the wheel only while it has the focus, and the
// wheel no longer gives it the focus.
void turnByWheelOnlyWithFocus(QWidget* control);

// The control never changes by the wheel.
void neverTurnByWheel(QWidget* control);

} // namespace vantro
