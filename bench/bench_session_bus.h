#pragma once

// A private D-Bus session bus with the AT-SPI bus launcher on it, as a
// desktop session has them, for the window's runs with the accessibility
// bridge on.

#include <filesystem>
#include <memory>
#include <string>

namespace vantro::bench {

// dbus-daemon --session and at-spi-bus-launcher, up once start returns and
// the launcher owns its name on the bus. Both are stopped when this goes,
// however the benchmark ends, the launcher first.
class AccessibilityBus {
public:
    // Nothing, with the reason in why, when a program is missing or does not
    // come up; their logs go into folder. display is where the launcher
    // announces the bus, as it does in a desktop session.
    static std::unique_ptr<AccessibilityBus> start(const std::filesystem::path& folder, const std::string& display,
                                                   std::string& why);

    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    AccessibilityBus(int busPid, std::string address) : busPid_(busPid), address_(std::move(address)) {}

    int busPid_;
    int launcherPid_ = 0;
    std::string address_;
};

} // namespace vantro::bench
