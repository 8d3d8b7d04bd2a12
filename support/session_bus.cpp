/*
 * Runs a session bus daemon as a child process and, on request, the accessibility launcher as its
 * client. The daemon reports its address through a pipe; that address is stored and handed to the
 * launcher and to dbus-send, which is how both reach this bus and not the caller's. Readiness is
 * then polled: the launcher counts as up once the bus says its name has an owner. A launcher that
 * fails this is dropped again, so after startAccessibilityBus a non-null launcher_ means success.
 */
#include "session_bus.h"

#include "system_tool.h"

#include <chrono>
#include <thread>

namespace vantro::support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr auto kStartLimit = 15s;

} // namespace

// The daemon prints its address once it takes clients.
std::unique_ptr<SessionBus> SessionBus::start(const fs::path& folder, std::string& why)
{
    ReadyPipe ready;
    if (!ready.open()) {
        why = ready.why();
        return nullptr;
    }
    const fs::path log = folder / "session-bus.log";
    std::unique_ptr<BackgroundProcess> daemon = BackgroundProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:dir=" + folder.native(),
         "--print-address=" + std::to_string(ready.writeEnd())},
        {.log = log, .keepFd = ready.writeEnd()}, why);
    if (!daemon) {
        why += " (Debian package dbus-daemon)";
        return nullptr;
    }
    const std::string address = ready.readLine(kStartLimit);
    if (address.empty()) {
        why = "dbus-daemon printed no address; it said:" + lastLines(log, 5);
        return nullptr;
    }
    return std::unique_ptr<SessionBus>(new SessionBus(folder, std::move(daemon), address));
}

// The launcher's group holds the accessibility bus it started and what that
// bus started in turn.
SessionBus::~SessionBus()
{
    // The launcher is a client of the daemon's bus, so it goes while that bus still runs.
    launcher_.reset();
    daemon_.reset();
}

bool SessionBus::startAccessibilityBus(const std::string& display, std::string& why)
{
    launcher_ = BackgroundProcess::start(
        {kLauncher, "--launch-immediately"},
        {.env = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "DISPLAY=" + display}, .log = folder_ / "at-spi.log"}, why);
    if (launcher_ && !launcherOwnsItsName(why))
        launcher_.reset();
    if (!launcher_)
        why += " (Debian package at-spi2-core)";
    return launcher_ != nullptr;
}

bool SessionBus::launcherOwnsItsName(std::string& why) const
{
    const std::vector<std::string> ask{"dbus-send", "--bus=" + address_, "--print-reply",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"};
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        // A launcher that has already ended fails at once, with its log, instead of after the full
        // 15 s.
        if (!launcher_->running()) {
            why = "at-spi-bus-launcher ended; it said:" + lastLines(folder_ / "at-spi.log", 5);
            return false;
        }
        const ToolResult reply = runTool(ask, 5s);
        // dbus-send prints the reply as text; "boolean false" or a failed call just leads to the
        // next try.
        if (reply.status == 0 && reply.output.find("boolean true") != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    why = "at-spi-bus-launcher did not take its name on the bus within 15 s";
    return false;
}

} // namespace vantro::support
