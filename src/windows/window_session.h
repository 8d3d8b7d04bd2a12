#pragma once

// Where the running window of this user's session can be found.

#include <QString>

namespace vantro {

// The folder and first part of the name of the lock and the socket of the
// window on this display, e.g. /run/user/1000/vantro-xcb-_0 (".lock" and
// ".socket" follow). The folder is this user's alone: $XDG_RUNTIME_DIR when it
// is theirs with no rights for others, else /tmp/vantro-UID made so. Empty
// where no such folder can be had, and on platforms without a shared display
// (offscreen, minimal), whose windows nobody else sees, each its own.
QString windowSessionPath();

} // namespace vantro
