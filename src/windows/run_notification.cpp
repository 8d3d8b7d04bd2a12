/*
 * Builds one freedesktop Notify call from the program's title, its icon and the caller's two
 * texts, then sends it on the session bus.
 */
#include "run_notification.h"

#include "progress_texts.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace vantro {
namespace {

// The desktop entry's name, which is also the name of its icon.
const QString kDesktopEntry = QStringLiteral("vantro");
constexpr int kServerDecidesTimeout = -1;
// Replaces no earlier notification. Unsigned, since Qt marshals by C++ type and Notify takes a
// uint32 here.
constexpr uint kNewNotification = 0;

} // namespace

void notifyDesktop(const QString& summary, const QString& body)
{
    QDBusMessage notify = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "Notify");
    const QVariantMap hints{{"desktop-entry", kDesktopEntry}};
    // Order and types must match Notify's signature, susssasa{sv}i; the empty list offers no
    // actions.
    notify.setArguments({QString::fromUtf8(kProgramTitle), kNewNotification, kDesktopEntry, summary, body, QStringList(),
                         hints, kServerDecidesTimeout});
    QDBusConnection::sessionBus().send(notify);
}

} // namespace vantro
