// A small assistive tool for the tests and the benchmark, in a process of
// its own as a screen reader is: it reads the accessible objects through
// AT-SPI, finds one by its name and asks it what a screen reader asks.
//
//   atspi_probe --bus            prints the accessibility bus's address
//   atspi_probe --extents NAME   prints "x y width height" on the screen of
//                                the first object named NAME
//   atspi_probe --watch NAME     reads the whole tree (every object's name,
//                                role and children), then asks NAME for its
//                                extents every 10 ms until its input ends;
//                                prints tree_ms, objects, calls,
//                                call_median_ms and call_max_ms
//   atspi_probe --press NAME     does NAME's first action, a button's press;
//                                prints press_ns, the steady clock at the call
// Exit code 0 when done, 1 when nothing has that name, 2 when a bus or a
// call fails.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRect>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 5000;
constexpr unsigned kScreenCoordinates = 0;
constexpr int kFirstAction = 0;
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

struct Object {
    QString service;
    QString path;
};

// A call that may not start the service: the caller's launcher must hold it.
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

std::optional<QDBusConnection> accessibilityBus()
{
    const auto address = accessibilityBusAddress();
    if (!address)
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::connectToBus(*address, "a11y");
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect to %s\n", qPrintable(*address));
        return std::nullopt;
    }
    return bus;
}

const Object kRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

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

bool hasRole(QDBusConnection& bus, const Object& object)
{
    return call(bus, object, "org.a11y.atspi.Accessible", "GetRole").has_value();
}

// What a screen reader learns of the desktop when it starts: every object
// of every application the registry knows, depth first, with its name and
// role; named is the first object called name.
struct Tree {
    int objects = 0;
    std::optional<Object> named;
};

Tree readTree(QDBusConnection& bus, const QString& name, bool stopAtName)
{
    Tree tree;
    std::vector<Object> pending = childrenOf(bus, kRoot);
    while (!pending.empty()) {
        const Object object = pending.back();
        pending.pop_back();
        ++tree.objects;
        if (!tree.named && nameOf(bus, object) == name)
            tree.named = object;
        if (stopAtName && tree.named)
            break;
        if (!stopAtName)
            hasRole(bus, object);
        const std::vector<Object> children = childrenOf(bus, object);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return tree;
}

std::optional<QRect> extentsOf(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Component", "GetExtents", {kScreenCoordinates});
    if (!reply)
        return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument extents = reply->arguments().at(0).value<QDBusArgument>();
    extents.beginStructure();
    extents >> x >> y >> width >> height;
    extents.endStructure();
    return QRect(x, y, width, height);
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True once standard input has ended; whoever started the watch ends it so.
bool inputEnded()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0)
        return false;
    char buffer[256];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

std::optional<Object> findNamed(QDBusConnection& bus, const QString& name)
{
    const Tree tree = readTree(bus, name, true);
    if (!tree.named)
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(name));
    return tree.named;
}

int printExtents(const QString& name)
{
    auto bus = accessibilityBus();
    if (!bus)
        return 2;
    const auto object = findNamed(*bus, name);
    if (!object)
        return 1;
    const auto extents = extentsOf(*bus, *object);
    if (!extents)
        return 2;
    std::printf("%d %d %d %d\n", extents->x(), extents->y(), extents->width(), extents->height());
    return 0;
}

int watch(const QString& name)
{
    auto bus = accessibilityBus();
    if (!bus)
        return 2;
    const auto treeStart = Clock::now();
    const Tree tree = readTree(*bus, name, false);
    const double treeMs = millisecondsSince(treeStart);
    if (!tree.named) {
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(name));
        return 1;
    }
    std::vector<double> callMs;
    do {
        const auto start = Clock::now();
        if (!extentsOf(*bus, *tree.named))
            return 2;
        callMs.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(kWatchInterval);
    } while (!inputEnded());
    std::sort(callMs.begin(), callMs.end());
    std::printf("tree_ms=%.3f objects=%d calls=%zu call_median_ms=%.3f call_max_ms=%.3f\n", treeMs, tree.objects,
                callMs.size(), callMs[callMs.size() / 2], callMs.back());
    return 0;
}

int press(const QString& name)
{
    auto bus = accessibilityBus();
    if (!bus)
        return 2;
    const auto object = findNamed(*bus, name);
    if (!object)
        return 1;
    const auto at = Clock::now();
    if (!call(*bus, *object, "org.a11y.atspi.Action", "DoAction", {kFirstAction}))
        return 2;
    std::printf("press_ns=%lld\n",
                static_cast<long long>(std::chrono::nanoseconds(at.time_since_epoch()).count()));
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
    if (arguments.size() == 3 && arguments[1] == "--watch")
        return watch(arguments[2]);
    if (arguments.size() == 3 && arguments[1] == "--press")
        return press(arguments[2]);
    std::fprintf(stderr, "usage: atspi_probe --bus | --extents NAME | --watch NAME | --press NAME\n");
    return 2;
}
