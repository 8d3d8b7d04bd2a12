// A small assistive tool for the tests, in a process of its own as a screen
// reader is: it finds an accessible object by its name through AT-SPI and
// reads its extents, as a screen reader does when the pointer reaches it.
//
//   atspi_probe --bus            prints the accessibility bus's address
//   atspi_probe --extents NAME   prints "x y width height" on the screen of
//                                the first object named NAME
// Exit code 0 when done, 1 when nothing has that name, 2 when a bus fails.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr unsigned kScreenCoordinates = 0;

struct Object {
    QString service;
    QString path;
};

// A call that may not start the service: the test's own launcher must hold it.
std::optional<QDBusMessage> call(QDBusConnection& bus, const Object& object, const QString& interface,
                                 const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        std::fprintf(stderr, "%s.%s on %s: %s\n", qPrintable(interface), qPrintable(method), qPrintable(object.path),
                     qPrintable(reply.errorMessage()));
        return std::nullopt;
    }
    return reply;
}

std::optional<QString> accessibilityBusAddress()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    const auto reply = call(session, {"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress");
    if (!reply)
        return std::nullopt;
    return reply->arguments().at(0).toString();
}

std::vector<Object> childrenOf(QDBusConnection& bus, const Object& object)
{
    std::vector<Object> children;
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetChildren");
    if (!reply)
        return children;
    const QDBusArgument list = reply->arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        Object child;
        QDBusObjectPath path;
        list.beginStructure();
        list >> child.service >> path;
        list.endStructure();
        child.path = path.path();
        children.push_back(child);
    }
    list.endArray();
    return children;
}

QString nameOf(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get",
                            {QString("org.a11y.atspi.Accessible"), QString("Name")});
    return reply ? reply->arguments().at(0).value<QDBusVariant>().variant().toString() : QString();
}

// Depth first from every application the registry knows.
std::optional<Object> find(QDBusConnection& bus, const QString& name)
{
    std::vector<Object> pending = childrenOf(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
    while (!pending.empty()) {
        const Object object = pending.back();
        pending.pop_back();
        if (nameOf(bus, object) == name)
            return object;
        const std::vector<Object> children = childrenOf(bus, object);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
}

int printExtents(const QString& name)
{
    const auto address = accessibilityBusAddress();
    if (!address)
        return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(*address, "a11y");
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect to %s\n", qPrintable(*address));
        return 2;
    }
    const auto object = find(bus, name);
    if (!object) {
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(name));
        return 1;
    }
    const auto reply = call(bus, *object, "org.a11y.atspi.Component", "GetExtents", {kScreenCoordinates});
    if (!reply)
        return 2;
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument extents = reply->arguments().at(0).value<QDBusArgument>();
    extents.beginStructure();
    extents >> x >> y >> width >> height;
    extents.endStructure();
    std::printf("%d %d %d %d\n", x, y, width, height);
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 2 && arguments[1] == "--bus") {
        const auto address = accessibilityBusAddress();
        if (!address)
            return 2;
        std::printf("%s\n", qPrintable(*address));
        return 0;
    }
    if (arguments.size() == 3 && arguments[1] == "--extents")
        return printExtents(arguments[2]);
    std::fprintf(stderr, "usage: atspi_probe --bus | --extents NAME\n");
    return 2;
}
