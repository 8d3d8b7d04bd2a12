#pragma once

#include <QString>

namespace vantro {

// Tells the desktop through its notification service on the session bus, as
// the program's desktop entry, without waiting for an answer: where there is
// no bus or no service, nothing happens.
void notifyDesktop(const QString& summary, const QString& body);

} // namespace vantro
