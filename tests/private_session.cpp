/*
 * Cuts the test process off from the caller's desktop and gives it an X server and buses of its
 * own. The constructor clears the inherited variables first, then makes the temporary folder, then
 * starts the display, and starts the buses only when the display came up. A part that cannot start
 * leaves its reason in a text that the tests can show.
 */
#include "private_session.h"

#include <cstdlib>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// Variables through which a program would reach the caller's desktop.
const char* const kCallerSession[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                      "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SESSION_MANAGER"};

// Not owned. Null until setPrivateSession() is called, which has to come before the first
// privateSession().
PrivateSession* current = nullptr;

} // namespace

PrivateSession::PrivateSession()
{
    for (const char* name : kCallerSession)
        ::unsetenv(name);
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantro-session-XXXXXX";
    if (::mkdtemp(pattern))
        folder_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    startDisplay();
    if (hasDisplay())
        startBuses();
}

PrivateSession::~PrivateSession()
{
    // The accessibility bus was started for the display, so the buses end first. The folder goes
    // last, as it holds the X server's log.
    bus_.reset();
    display_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void PrivateSession::startDisplay()
{
    display_ = support::PrivateDisplay::start(folder_ / "xvfb.log", "1024x768x24", whyNoDisplay_);
    if (!display_) {
        whyNoDisplay_ = "no X server for the tests of the real window system: " + whyNoDisplay_;
        return;
    }
    ::setenv("DISPLAY", display_->name().c_str(), 1);
}

void PrivateSession::startBuses()
{
    bus_ = support::SessionBus::start(folder_, whyNoAccessibilityBus_);
    if (!bus_) {
        whyNoAccessibilityBus_ = "no D-Bus session bus: " + whyNoAccessibilityBus_;
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // On failure bus_ stays set: the session bus remains in use and only hasAccessibilityBus()
    // turns false.
    if (!bus_->startAccessibilityBus(display_->name(), whyNoAccessibilityBus_))
        whyNoAccessibilityBus_ = "no accessibility bus: " + whyNoAccessibilityBus_;
}

PrivateSession& privateSession()
{
    return *current;
}

void setPrivateSession(PrivateSession* session)
{
    current = session;
}

} // namespace vantro::test
