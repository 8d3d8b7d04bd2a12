/*
 * Drives the pointer, wheel and keyboard over an X connection of its own, apart from the one the
 * tested window uses. Most calls queue fake XTEST events and end in a sync, which returns once the
 * server has processed them. The window still has to read them in its own event loop, so a caller
 * waits for the effect afterwards. Buttons act where the pointer is, so a move comes before a
 * click or a wheel turn.
 */
#include "x_input.h"

#include <QWidget>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vantro::test {

struct XInput::Connection {
    Display* display = nullptr;
    // Closes the display on the early return in open() as well, when the extension is missing.
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

std::unique_ptr<XInput> XInput::open(const std::string& display, std::string& why)
{
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(display.c_str());
    if (!connection->display) {
        why = "cannot open the X display " + display;
        return nullptr;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display, &eventBase, &errorBase, &major, &minor)) {
        why = "the X server lacks the XTEST extension";
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<XInput>(new XInput(std::move(connection)));
}

XInput::XInput(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Defined here, where Connection is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
XInput::~XInput() = default;

void XInput::sync()
{
    // False keeps events already queued on this connection instead of discarding them.
    XSync(connection_->display, False);
}

void XInput::moveTo(QPoint screenPixel)
{
    // Screen -1 means the one the pointer is on. The last argument is a delay in milliseconds, and
    // CurrentTime, being 0, asks for none.
    XTestFakeMotionEvent(connection_->display, -1, screenPixel.x(), screenPixel.y(), CurrentTime);
    sync();
}

void XInput::requestClose(const QWidget& window)
{
    Display* display = connection_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // winId() belongs to the top-level window even when a child widget is passed, and creates the
    // native window if there is none yet.
    event.xclient.window = static_cast<Window>(window.window()->winId());
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the message to the client that created the window,
    // here the tested program.
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    sync();
}

void XInput::moveOnto(const QWidget& widget)
{
    moveTo(screenPixelOf(widget));
}

void XInput::pressButton(int button)
{
    XTestFakeButtonEvent(connection_->display, static_cast<unsigned>(button), True, CurrentTime);
    sync();
}

void XInput::releaseButton(int button)
{
    XTestFakeButtonEvent(connection_->display, static_cast<unsigned>(button), False, CurrentTime);
    sync();
}

void XInput::click(int button)
{
    pressButton(button);
    releaseButton(button);
}

void XInput::turnWheel(int notches)
{
    // X reports a wheel notch as a press and release of a button: -3 clicks button 5 three times,
    // and 0 sends nothing.
    const int button = notches > 0 ? 4 : 5;
    for (int i = 0; i < (notches > 0 ? notches : -notches); ++i)
        click(button);
}

void XInput::typeKey(const char* keyName)
{
    // Only the physical key is pressed, with no modifier added. A symbol that needs Shift has to
    // go through typeKeys with "Shift_L" before it.
    const KeyCode code = XKeysymToKeycode(connection_->display, XStringToKeysym(keyName));
    XTestFakeKeyEvent(connection_->display, code, True, CurrentTime);
    XTestFakeKeyEvent(connection_->display, code, False, CurrentTime);
    sync();
}

void XInput::typeKeys(std::initializer_list<const char*> keyNames)
{
    std::vector<KeyCode> codes;
    for (const char* name : keyNames)
        codes.push_back(XKeysymToKeycode(connection_->display, XStringToKeysym(name)));
    for (const KeyCode code : codes)
        XTestFakeKeyEvent(connection_->display, code, True, CurrentTime);
    // Reverse order keeps the modifiers down until the last key is up, so its release is still
    // seen with them held.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(connection_->display, *code, False, CurrentTime);
    sync();
}

QPoint screenPixelOf(const QWidget& widget)
{
    const QPoint logical = widget.mapToGlobal(widget.rect().center());
    // Qt's coordinates are logical and the server's are device pixels: at a ratio of 1.5, (100,
    // 50) becomes (150, 75). A window without a native handle counts as unscaled.
    const qreal ratio = widget.window()->windowHandle() ? widget.window()->windowHandle()->devicePixelRatio() : 1.0;
    return QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio));
}

} // namespace vantro::test
