// A small assistive tool for the tests, in a process of its own as a screen
// reader is: it reads the programs' accessible objects through AT-SPI as a
// screen reader does.
//
//   atspi_probe --bus            prints the accessibility bus's address
//   atspi_probe --extents NAME   prints "x y width height" on the screen of
//                                the first object named NAME
//   atspi_probe --focused        prints "role<TAB>name" of the innermost
//                                object that has the focused state (its
//                                containers have it too)
//   atspi_probe --tabs           prints "name<TAB>selected" or "name<TAB>-"
//                                of each page tab
//   atspi_probe --tree           prints every object, its role, name and
//                                states, indented by depth
//   atspi_probe --events         asks for the events of state changes, prints
//                                "ready", then "state<TAB>value<TAB>role<TAB>
//                                name" for each one, until its input closes
// Exit code 0 when done, 1 when nothing has that name, 2 when a bus fails.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// Bounds one call, not a whole walk, which makes several calls for each object it visits.
constexpr int kCallTimeoutMs = 5000;
// Unsigned on purpose: the type of the value decides the D-Bus signature, and GetExtents takes an
// unsigned coordinate type.
constexpr unsigned kScreenCoordinates = 0;

// Bits of AT-SPI's state set that the tests read.
constexpr struct {
    // Counted through the whole state set, which arrives as 32-bit words: bit 25 is word 25 / 32 =
    // 0, mask 1 << 25.
    int bit;
    const char* name;
} kStates[] = {{8, "enabled"}, {11, "focusable"}, {12, "focused"}, {22, "selectable"}, {23, "selected"},
               {25, "showing"}};

// AT-SPI refers to an object by the bus name of its application and a path; the path alone is not
// unique, since two applications may use the same one.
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
    // A reply without arguments counts as a failure too, so callers may read arguments().at(0)
    // unchecked. A method that returns nothing can therefore not go through here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        std::fprintf(stderr, "%s.%s on %s: %s\n", qPrintable(interface), qPrintable(method), qPrintable(object.path),
                     qPrintable(reply.errorMessage()));
        return std::nullopt;
    }
    return reply;
}

std::optional<QString> accessibilityBusAddress()
{
    // The session bus serves for this one question: the accessible objects live on a second bus,
    // whose address the launcher gives out.
    QDBusConnection session = QDBusConnection::sessionBus();
    const auto reply = call(session, {"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress");
    if (!reply)
        return std::nullopt;
    return reply->arguments().at(0).toString();
}

// An object that does not answer, for instance because it has just gone, looks like one without
// children, so a walk carries on past it.
std::vector<Object> childrenOf(QDBusConnection& bus, const Object& object)
{
    std::vector<Object> children;
    const auto reply = call(bus, object, "org.a11y.atspi.Accessible", "GetChildren");
    if (!reply)
        return children;
    // const matters: on a const QDBusArgument beginStructure and its like read, while the
    // non-const overloads write. The reply is an array of (bus name, object path) pairs.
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
    // Properties.Get wraps its result in a variant, hence the extra unwrapping compared with
    // roleOf. A failed call gives an empty name.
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
    // The set's length is taken from the reply: a state whose word is missing counts as not set,
    // which the size check in the loop sees to before it indexes.
    QList<uint> words;
    reply->arguments().at(0).value<QDBusArgument>() >> words;
    for (const auto& state : kStates)
        if (words.size() > state.bit / 32 && words[state.bit / 32] & (1u << (state.bit % 32)))
            states << state.name;
    return states;
}

// Depth first from every application the registry knows, until visit says
// it is done.
void walk(QDBusConnection& bus, const std::function<bool(const Object&, int depth)>& visit)
{
    // An explicit stack replaces recursion. The depth travels with the object, since the stack
    // holds entries of several levels at once.
    struct Pending {
        Object object;
        int depth;
    };
    std::vector<Pending> pending;
    for (const Object& application : childrenOf(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
        pending.push_back({application, 0});
    // The stack is popped from its end, so siblings go on in reverse: for A, B, C the order pushed
    // is C, B, A, and A is visited first, then all below A, then B. printFocused and find rely on
    // this order.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        if (visit(next.object, next.depth))
            return;
        // Asked for after the visit, so a visit that ends the walk saves the call.
        const std::vector<Object> children = childrenOf(bus, next.object);
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.push_back({*child, next.depth + 1});
    }
}

std::optional<Object> find(QDBusConnection& bus, const QString& name)
{
    // Returning true at the first match ends the walk, so among several objects of one name the
    // first in depth-first order is taken.
    std::optional<Object> found;
    walk(bus, [&](const Object& object, int) {
        if (nameOf(bus, object) == name)
            found = object;
        return found.has_value();
    });
    return found;
}

std::optional<QDBusConnection> accessibilityBus()
{
    const auto address = accessibilityBusAddress();
    if (!address)
        return std::nullopt;
    // The name identifies the connection within Qt, apart from the session bus's. The returned
    // object is a handle to that shared connection, so it can be passed by value.
    QDBusConnection bus = QDBusConnection::connectToBus(*address, "a11y");
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect to %s\n", qPrintable(*address));
        return std::nullopt;
    }
    return bus;
}

int printExtents(QDBusConnection& bus, const QString& name)
{
    const auto object = find(bus, name);
    if (!object) {
        std::fprintf(stderr, "nothing is named %s\n", qPrintable(name));
        return 1;
    }
    const auto reply = call(bus, *object, "org.a11y.atspi.Component", "GetExtents", {kScreenCoordinates});
    if (!reply)
        return 2;
    // The reply holds one structure of four integers, not four arguments, so it has to be opened
    // before the values are read.
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument extents = reply->arguments().at(0).value<QDBusArgument>();
    extents.beginStructure();
    extents >> x >> y >> width >> height;
    extents.endStructure();
    std::printf("%d %d %d %d\n", x, y, width, height);
    return 0;
}

// A container comes before what it holds.
int printFocused(QDBusConnection& bus)
{
    std::optional<Object> innermost;
    // Each later match replaces the earlier one, so the walk must run to its end. With a focused
    // window, a panel in it and a button in that, the button is what remains.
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

// No tabs at all is not an error: nothing is printed and the exit code is still 0.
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
        // "%*s" with an empty string prints 2 * depth spaces, so an object at depth 3 is indented
        // by six.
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

    // Connects the slot before registering, so that an event sent right after the registration is
    // not missed. Call it once, before the event loop starts.
    bool listen()
    {
        // The empty service and path match any sender and any object. SLOT names the argument
        // without const and reference, which is how Qt normalises the signature of print.
        if (!bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", this,
                          SLOT(print(QDBusMessage))))
            return false;
        QDBusMessage registration = QDBusMessage::createMethodCall(
            "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent");
        registration.setArguments({QString("object:state-changed"), QStringList(), QString()});
        const QDBusMessage reply = bus_.call(registration, QDBus::Block, kCallTimeoutMs);
        // Tests for an error reply and does not use call(): RegisterEvent answers without
        // arguments, which call() would take for a failure.
        if (reply.type() == QDBusMessage::ErrorMessage) {
            std::fprintf(stderr, "RegisterEvent: %s\n", qPrintable(reply.errorMessage()));
            return false;
        }
        return true;
    }

public slots:
    // Argument 0 is the state's name, argument 1 its new value. Role and name are not in the
    // event; they are asked back from the sender, so they are those of the moment of asking, and
    // empty when the object no longer answers.
    void print(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 2)
            return;
        const Object source{message.service(), message.path()};
        std::printf("%s\t%d\t%s\t%s\n", qPrintable(arguments[0].toString()), arguments[1].toInt(),
                    qPrintable(roleOf(bus_, source)), qPrintable(nameOf(bus_, source)));
        // Standard output into a pipe is buffered in blocks; without the flush a test waiting for
        // this line would not see it yet.
        std::fflush(stdout);
    }

private:
    // A reference: the connection must outlive the printer, as main's does.
    QDBusConnection& bus_;
};

int printEvents(QCoreApplication& app, QDBusConnection& bus)
{
    StateChangePrinter printer(bus);
    if (!printer.listen())
        return 2;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        // What arrives is thrown away; end of file or an error ends the event loop, so closing the
        // pipe is how a test stops the probe.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    // Printed once the listener is registered, so a test that waits for this line may trigger
    // changes right away.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Handled before the rest because it needs the session bus alone and must not depend on a
    // connection to the accessibility bus.
    if (arguments.size() == 2 && arguments[1] == "--bus") {
        const auto address = accessibilityBusAddress();
        if (!address)
            return 2;
        std::printf("%s\n", qPrintable(*address));
        return 0;
    }
    // value(1) gives an empty string when there is no argument, which then falls through to the
    // usage text.
    const QString command = arguments.value(1);
    const bool known = (arguments.size() == 3 && command == "--extents")
                       || (arguments.size() == 2
                           && QStringList{"--focused", "--tabs", "--tree", "--events"}.contains(command));
    if (!known) {
        std::fprintf(stderr, "usage: atspi_probe --bus | --extents NAME | --focused | --tabs | --tree | --events\n");
        return 2;
    }
    auto bus = accessibilityBus();
    if (!bus)
        return 2;
    if (command == "--extents")
        return printExtents(*bus, arguments[2]);
    if (command == "--focused")
        return printFocused(*bus);
    if (command == "--tabs")
        return printTabs(*bus);
    if (command == "--tree")
        return printTree(*bus);
    return printEvents(app, *bus);
}

#include "atspi_probe.moc"
