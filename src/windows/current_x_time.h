#pragma once

// A current X server time for a focus request.

#include <functional>

class QWidget;

namespace vantro {

// Calls then() once Qt's X connection knows the server's present time. Qt
// asks for the focus with the time of the last X event it saw, and the server
// ignores a request older than the last change of focus (ICCCM 2.1), such as
// one another program made since. A zero-length append to a property of the
// window brings a PropertyNotify, with the present time, that Qt takes as its
// latest. then() runs at once where the window is not on X, and at the latest
// after a second.
void withCurrentXTime(QWidget& window, std::function<void()> then);

} // namespace vantro
