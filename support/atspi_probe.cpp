// A small assistive tool for the tests and the benchmark, in a process of
// its own as a screen reader is: it reads the programs' accessible objects
// through AT-SPI and asks them what a screen reader asks.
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
//                                (NAME here and for --extents may be
//                                OUTER>NAME: the first NAME inside the first
//                                object named OUTER, such as a window)
//   atspi_probe --read NAME      prints "role<TAB>text<TAB>value<TAB>
//                                description" of NAME: its Text interface's
//                                whole text and its Value interface's
//                                current value ("-" for an interface it
//                                lacks)
//   atspi_probe --focused        prints "role<TAB>name" of the innermost
//                                object that has the focused state (its
//                                containers have it too)
//   atspi_probe --tabs           prints "name<TAB>selected" or "name<TAB>-"
//                                of each page tab
//   atspi_probe --tree           prints every object, its role, name and
//                                states, indented by depth
//   atspi_probe --events         asks for the events of state changes, prints
//                                "ready", then "state<TAB>value<TAB>role<TAB>
//                                name" for each one, until its input ends
// Exit code 0 when done, 1 when nothing has that name, 2 when a bus or a
// call fails.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRect>
#include <QSocketNotifier>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 5000;
constexpr unsigned kScreenCoordinates = 0;
constexpr int kFirstAction = 0;
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

// Bits of AT-SPI's state set that the tests read.
constexpr struct {
    int bit;
    const char* name;
} kStates[] = {{8, "enabled"}, {11, "focusable"}, {12, "focused"}, {22, "selectable"}, {23, "selected"},
               {25, "showing"}};

struct Object {
    QString service;
    QString path;
};

const Object kRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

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

QString roleOf(QDBusConnection& bus, const Object& object)
{
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetRoleName");
    return reply ? reply->arguments().at(0).toString() : QString();
}

QStringList statesOf(QDBusConnection& bus, const Object& object)
{
    QStringList states;
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetState");
    if (!reply)
        return states;
    QList<uint> words;
    reply->arguments().at(0).value<QDBusArgument>() >> words;
    for (const auto& state : kStates)
        if (words.size() > state.bit / 32 && words[state.bit / 32] & (1u << (state.bit % 32)))
            states << state.name;
    return states;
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

// Depth first from every application the registry knows, until visit says
// it is done.
void walk(QDBusConnection& bus, const std::function<bool(const Object&, int depth)>& visit)
{
    struct Pending {
        Object object;
        int depth;
    };
    std::vector<Pending> pending;
    const std::vector<Object> applications = childrenOf(bus, kRoot);
    for (auto application = applications.rbegin(); application != applications.rend(); ++application)
        pending.push_back({*application, 0});
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        if (visit(next.object, next.depth))
            return;
        const std::vector<Object> children = childrenOf(bus, next.object);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.push_back({*child, next.depth + 1});
    }
}

std::optional<Object> find(QDBusConnection& bus, const QString& path)
{
    const qsizetype split = path.indexOf(u'>');
    const QString outer = split < 0 ? QString() : path.left(split);
    const QString name = path.mid(split + 1);
    constexpr int kOutside = std::numeric_limits<int>::max();
    int outerDepth = outer.isEmpty() ? -1 : kOutside;  // -1: searched everywhere
    std::optional<Object> found;
    walk(bus, [&](const Object& object, int depth) {
        if (depth <= outerDepth)
            outerDepth = outer.isEmpty() ? -1 : kOutside;  // out of OUTER's subtree
        const QString objectName = nameOf(bus, object);
        if (outerDepth == kOutside) {
            if (objectName == outer)
                outerDepth = depth;
            return false;
        }
        if (objectName == name)
            found = object;
        return found.has_value();
    });
    if (!found)
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(path));
    return found;
}

// What a screen reader learns of the desktop when it starts: every object
// with its name, role and children; named is the first object called name.
struct Tree {
    int objects = 0;
    std::optional<Object> named;
};

Tree readWholeTree(QDBusConnection& bus, const QString& name)
{
    Tree tree;
    walk(bus, [&](const Object& object, int) {
        ++tree.objects;
        if (nameOf(bus, object) == name && !tree.named)
            tree.named = object;
        roleOf(bus, object);
        return false;
    });
    if (!tree.named)
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(name));
    return tree;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True once standard input has ended; whoever started a watch or a listen
// ends it so.
bool inputEnded()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0)
        return false;
    char buffer[256];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int printExtents(QDBusConnection& bus, const QString& name)
{
    const auto object = find(bus, name);
    if (!object)
        return 1;
    const auto extents = extentsOf(bus, *object);
    if (!extents)
        return 2;
    std::printf("%d %d %d %d\n", extents->x(), extents->y(), extents->width(), extents->height());
    return 0;
}

// The extents asked for until the input ends, each call's milliseconds in
// order; empty when a call fails.
std::vector<double> sortedExtentsCalls(QDBusConnection& bus, const Object& object)
{
    std::vector<double> callMs;
    do {
        const auto start = Clock::now();
        if (!extentsOf(bus, object))
            return {};
        callMs.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(kWatchInterval);
    } while (!inputEnded());
    std::sort(callMs.begin(), callMs.end());
    return callMs;
}

int watch(QDBusConnection& bus, const QString& name)
{
    const auto treeStart = Clock::now();
    const Tree tree = readWholeTree(bus, name);
    const double treeMs = millisecondsSince(treeStart);
    if (!tree.named)
        return 1;
    const std::vector<double> callMs = sortedExtentsCalls(bus, *tree.named);
    if (callMs.empty())
        return 2;
    std::printf("tree_ms=%.3f objects=%d calls=%zu call_median_ms=%.3f call_max_ms=%.3f\n", treeMs, tree.objects,
                callMs.size(), callMs[callMs.size() / 2], callMs.back());
    return 0;
}

int press(QDBusConnection& bus, const QString& name)
{
    const auto object = find(bus, name);
    if (!object)
        return 1;
    const auto at = Clock::now();
    if (!call(bus, *object, "org.a11y.atspi.Action", "DoAction", {kFirstAction}))
        return 2;
    std::printf("press_ns=%lld\n",
                static_cast<long long>(std::chrono::nanoseconds(at.time_since_epoch()).count()));
    return 0;
}

// A container comes before what it holds.
int printFocused(QDBusConnection& bus)
{
    std::optional<Object> innermost;
    walk(bus, [&](const Object& object, int) {
        if (statesOf(bus, object).contains("focused"))
            innermost = object;
        return false;
    });
    if (!innermost) {
        std::fprintf(stderr, "nothing has the focus\n");
        return 1;
    }
    std::printf("%s\t%s\n", qPrintable(roleOf(bus, *innermost)), qPrintable(nameOf(bus, *innermost)));
    return 0;
}

int printTabs(QDBusConnection& bus)
{
    walk(bus, [&](const Object& object, int) {
        if (roleOf(bus, object) == "page tab")
            std::printf("%s\t%s\n", qPrintable(nameOf(bus, object)),
                        statesOf(bus, object).contains("selected") ? "selected" : "-");
        return false;
    });
    return 0;
}

int printTree(QDBusConnection& bus)
{
    walk(bus, [&](const Object& object, int depth) {
        std::printf("%*s%s \"%s\" %s\n", 2 * depth, "", qPrintable(roleOf(bus, object)),
                    qPrintable(nameOf(bus, object)), qPrintable(statesOf(bus, object).join(' ')));
        return false;
    });
    return 0;
}

// Prints the state changes that the applications announce; they announce
// only the kinds of event that a listener has asked the registry for.
class StateChangePrinter : public QObject {
    Q_OBJECT

public:
    explicit StateChangePrinter(QDBusConnection& bus) : bus_(bus) {}

    bool listen()
    {
        if (!bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", this,
                          SLOT(print(QDBusMessage))))
            return false;
        // RegisterEvent answers with no value, which call() takes for a failure.
        QDBusMessage registration = QDBusMessage::createMethodCall(
            "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent");
        registration.setArguments({QString("object:state-changed"), QStringList(), QString()});
        const QDBusMessage reply = bus_.call(registration, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            std::fprintf(stderr, "RegisterEvent: %s\n", qPrintable(reply.errorMessage()));
            return false;
        }
        return true;
    }

public slots:
    void print(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 2)
            return;
        const Object source{message.service(), message.path()};
        std::printf("%s\t%d\t%s\t%s\n", qPrintable(arguments[0].toString()), arguments[1].toInt(),
                    qPrintable(roleOf(bus_, source)), qPrintable(nameOf(bus_, source)));
        std::fflush(stdout);
    }

private:
    QDBusConnection& bus_;
};

int printEvents(QDBusConnection& bus)
{
    StateChangePrinter printer(bus);
    if (!printer.listen())
        return 2;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        if (inputEnded())
            QCoreApplication::quit();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

QString propertyOf(QDBusConnection& bus, const Object& object, const QString& interface, const QString& name)
{
    const auto reply = call(bus, object, "org.freedesktop.DBus.Properties", "Get", {interface, name});
    return reply ? reply->arguments().at(0).value<QDBusVariant>().variant().toString() : QStringLiteral("-");
}

int printReadout(QDBusConnection& bus, const QString& name)
{
    const auto object = find(bus, name);
    if (!object)
        return 1;
    const auto text = call(bus, *object, "org.a11y.atspi.Text", "GetText", {0, -1});
    std::printf("%s\t%s\t%s\t%s\n", qPrintable(roleOf(bus, *object)),
                qPrintable(text ? text->arguments().at(0).toString() : QStringLiteral("-")),
                qPrintable(propertyOf(bus, *object, "org.a11y.atspi.Value", "CurrentValue")),
                qPrintable(propertyOf(bus, *object, "org.a11y.atspi.Accessible", "Description")));
    return 0;
}

struct Mode {
    const char* option;
    bool takesName;
    int (*run)(QDBusConnection& bus, const QString& name);
};

const Mode kModes[] = {
    {"--extents", true, printExtents},
    {"--watch", true, watch},
    {"--press", true, press},
    {"--read", true, printReadout},
    {"--focused", false, [](QDBusConnection& bus, const QString&) { return printFocused(bus); }},
    {"--tabs", false, [](QDBusConnection& bus, const QString&) { return printTabs(bus); }},
    {"--tree", false, [](QDBusConnection& bus, const QString&) { return printTree(bus); }},
    {"--events", false, [](QDBusConnection& bus, const QString&) { return printEvents(bus); }},
};

const Mode* modeOf(const QStringList& arguments)
{
    for (const Mode& mode : kModes)
        if (arguments.value(1) == mode.option && arguments.size() == (mode.takesName ? 3 : 2))
            return &mode;
    return nullptr;
}

int printBusAddress()
{
    const auto address = accessibilityBusAddress();
    if (!address)
        return 2;
    std::printf("%s\n", qPrintable(*address));
    return 0;
}

int printUsage()
{
    std::fprintf(stderr, "usage: atspi_probe --bus");
    for (const Mode& mode : kModes)
        std::fprintf(stderr, " | %s%s", mode.option, mode.takesName ? " NAME" : "");
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 2 && arguments[1] == "--bus")
        return printBusAddress();
    const Mode* mode = modeOf(arguments);
    if (!mode)
        return printUsage();
    auto bus = accessibilityBus();
    if (!bus)
        return 2;
    return mode->run(*bus, arguments.value(2));
}

#include "atspi_probe.moc"
