#pragma once

// Real input through the X server's test extension: the events reach the
// program as a user's would, through the server and the platform plugin.

#include <QPoint>

#include <initializer_list>
#include <memory>
#include <string>

class QWidget;

namespace vantro::test {

class XInput {
public:
    // Nothing, with the reason in why, when the display cannot be opened or
    // lacks the test extension.
    static std::unique_ptr<XInput> open(const std::string& display, std::string& why);
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Every call returns once the server has handled its events.
    void moveTo(QPoint screenPixel);
    void moveOnto(const QWidget& widget);  // its centre
    void pressButton(int button = 1);
    void releaseButton(int button = 1);
    void click(int button = 1);
    // Notches of the wheel: away from the user for positive counts (button 4),
    // towards them for negative ones (button 5).
    void turnWheel(int notches);
    // A key by its X name ("space", "Tab", "Down").
    void typeKey(const char* keyName);
    // Keys held together: pressed in turn, let go in reverse order
    // ({"Control_L", "Shift_L", "Tab"}).
    void typeKeys(std::initializer_list<const char*> keyNames);
    // The close request a window manager or a taskbar sends: the
    // WM_DELETE_WINDOW message of the window's WM_PROTOCOLS.
    void requestClose(const QWidget& window);

private:
    struct Connection;
    explicit XInput(std::unique_ptr<Connection> connection);
    void sync();

    std::unique_ptr<Connection> connection_;
};

// The screen pixel of a point of the widget (its centre by default).
QPoint screenPixelOf(const QWidget& widget);

} // namespace vantro::test
