/*
 * Starts dbus-daemon, then the AT-SPI launcher, as background processes, and ties both to one
 * object whose destructor stops them. The daemon prints its address on a descriptor that start
 * reads; the launcher and the polling queries get that address through their environment, so
 * neither can run before it is known. A failure comes back as a null pointer with the reason in
 * why, and exceptions from the steps are turned into the same form.
 */
#include "bench_session_bus.h"

#include "bench_process.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace vantro::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr auto kStartLimit = std::chrono::seconds(15);

// Qt's bridge looks for this name on the session bus; it only connects
// once the name has an owner.
bool launcherOwnsItsName(const std::string& address)
{
    const ChildSetup onBus{.env = {"DBUS_SESSION_BUS_ADDRESS=" + address}};
    const std::vector<std::string> ask{"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                       "string:org.a11y.Bus"};
    // The limit is looked at between queries; with a pause of 50 ms after each, 15 s leaves room
    // for at most about 300.
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        const ChildResult reply = runChild(ask, onBus);
        // A name without an owner is also answered with success, as "boolean false", so the exit
        // code alone does not tell.
        if (reply.exitCode == 0 && reply.output.find("boolean true") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string missingProgram()
{
    for (const char* name : {"dbus-daemon", "dbus-send"}) {
        if (!onPath(name))
            return std::string(name) + " is not installed (Debian packages dbus-daemon, dbus-bin)";
    }
    if (::access(kLauncher, X_OK) != 0)
        return std::string(kLauncher) + " is not installed (Debian package at-spi2-core)";
    return {};
}

} // namespace

std::unique_ptr<AccessibilityBus> AccessibilityBus::start(const fs::path& folder, const std::string& display,
                                                          std::string& why)
{
    why = missingProgram();
    if (!why.empty())
        return nullptr;
    try {
        int output = -1;
        const int busPid = startInBackground({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                             {.errorLog = folder / "dbus-daemon.log"}, &output);
        const std::string address = readLineWithin(output, kStartLimit);
        ::close(output);
        // The object takes the pid before the address is checked, so the early returns below, and
        // a throw while the launcher starts, stop the daemon through the destructor.
        std::unique_ptr<AccessibilityBus> bus(new AccessibilityBus(busPid, address));
        if (address.empty()) {
            why = "dbus-daemon printed no address; see " + (folder / "dbus-daemon.log").native();
            return nullptr;
        }
        bus->launcherPid_ = startInBackground(
            {kLauncher, "--launch-immediately"},
            {.env = {"DBUS_SESSION_BUS_ADDRESS=" + address, "DISPLAY=" + display}, .errorLog = folder / "at-spi.log"});
        if (!launcherOwnsItsName(address)) {
            why = "at-spi-bus-launcher did not take its name on the bus; see " + (folder / "at-spi.log").native();
            return nullptr;
        }
        return bus;
    } catch (const std::exception& error) {
        why = error.what();
        return nullptr;
    }
}

// The launcher's group holds the accessibility bus it started and what that
// bus started in turn.
AccessibilityBus::~AccessibilityBus()
{
    // Still 0 when start gave up before the launcher ran.
    if (launcherPid_ > 0)
        stopProcessGroup(launcherPid_);
    stopProcessGroup(busPid_);
}

} // namespace vantro::bench
