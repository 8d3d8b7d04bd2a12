#pragma once

// A private desktop session for the tests of the real window system: an X
// server of its own and, where it can be had, a D-Bus session bus with the
// accessibility bus on it. Nothing of the caller's session (DISPLAY, its
// buses) is ever used.

#include "private_display.h"
#include "session_bus.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vantro::test {

class PrivateSession {
public:
    // Starts Xvfb, then the buses. Sets DISPLAY, XDG_RUNTIME_DIR and
    // DBUS_SESSION_BUS_ADDRESS for this process to the private ones, and
    // clears every variable that names the caller's session.
    PrivateSession();
    ~PrivateSession();

    bool hasDisplay() const { return display_ != nullptr; }
    bool hasAccessibilityBus() const { return bus_ && bus_->hasAccessibilityBus(); }
    const std::string& displayName() const { return display_->name(); }
    // Why the display or the accessibility bus is missing.
    const std::string& whyNoDisplay() const { return whyNoDisplay_; }
    const std::string& whyNoAccessibilityBus() const { return whyNoAccessibilityBus_; }

private:
    void startDisplay();
    void startBuses();

    std::filesystem::path folder_;  // logs, the runtime folder
    std::unique_ptr<support::PrivateDisplay> display_;
    std::unique_ptr<support::SessionBus> bus_;
    std::string whyNoDisplay_;
    std::string whyNoAccessibilityBus_;
};

// The session of this test program, made by its main before the application.
PrivateSession& privateSession();
void setPrivateSession(PrivateSession* session);

} // namespace vantro::test
