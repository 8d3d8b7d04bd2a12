#pragma once

// One window per user and display: a second start brings the first one's
// window to the front instead of opening another.

namespace vantro {

// Called once the application exists, before the window is made. True when a
// window of this program already runs for this user on this display and has
// been asked to come to the front: this start should then end. Otherwise this
// start becomes that window, and later starts raise its main window, until
// the application quits.
bool handedToRunningWindow();

} // namespace vantro
