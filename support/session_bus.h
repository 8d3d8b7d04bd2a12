#pragma once

// A private D-Bus session bus and, on it, the AT-SPI bus launcher, as a
// desktop session has them; the caller's buses are never used.

#include "background_process.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vantro::support {

// dbus-daemon --session listening in folder, up once start returns. Stopped
// when this goes, the accessibility bus first.
class SessionBus {
public:
    // Nothing, with the reason in why, when dbus-daemon is missing or prints
    // no address; its log goes into folder.
    static std::unique_ptr<SessionBus> start(const std::filesystem::path& folder, std::string& why);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    // Starts at-spi-bus-launcher on this bus and waits until it owns its
    // name, which Qt's bridge looks for before it connects. display is where
    // the launcher announces the bus, as in a desktop session. False, with
    // the reason in why, when it does not come up.
    bool startAccessibilityBus(const std::string& display, std::string& why);
    bool hasAccessibilityBus() const { return launcher_ != nullptr; }

private:
    SessionBus(std::filesystem::path folder, std::unique_ptr<BackgroundProcess> daemon, std::string address)
        : folder_(std::move(folder)), daemon_(std::move(daemon)), address_(std::move(address))
    {
    }
    bool launcherOwnsItsName(std::string& why) const;

    std::filesystem::path folder_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::unique_ptr<BackgroundProcess> launcher_;
    std::string address_;
};

} // namespace vantro::support
