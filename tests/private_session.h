#pragma once

// A private desktop session for the tests of the real window system: an X
// server of its own and, where it can be had, a D-Bus session bus with the
// accessibility bus on it. Nothing of the caller's session (DISPLAY, its
// buses) is ever used.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantro::test {

// A helper program run as a child in a process group of its own. The group
// is ended when this goes; the child itself also dies with the test program
// if that is killed outright.
class ChildProcess {
public:
    // Starts argv[0] (found on PATH) with extra environment entries; its
    // output goes to logFile. keepFd stays open in the child. Nothing, with
    // the reason in why, when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::filesystem::path& logFile, int keepFd,
                                               std::string& why);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const;

private:
    explicit ChildProcess(int pid) : pid_(pid) {}
    int pid_;
};

// Reads one line from fd, waiting at most timeoutMs; empty when none came.
std::string readLine(int fd, int timeoutMs);

// The last lines of a log file, indented, for a reason given to the user.
std::string lastLines(const std::filesystem::path& file, std::size_t count);

class PrivateSession {
public:
    // Starts Xvfb (-nolisten tcp, on a display number it picks among the free
    // ones), then the buses. Sets DISPLAY, XDG_RUNTIME_DIR and
    // DBUS_SESSION_BUS_ADDRESS for this process to the private ones, and
    // clears every variable that names the caller's session.
    PrivateSession();
    ~PrivateSession();

    bool hasDisplay() const { return display_ != nullptr; }
    bool hasAccessibilityBus() const { return accessibility_ != nullptr; }
    const std::string& displayName() const { return displayName_; }
    // Why the display or the accessibility bus is missing.
    const std::string& whyNoDisplay() const { return whyNoDisplay_; }
    const std::string& whyNoAccessibilityBus() const { return whyNoAccessibilityBus_; }

private:
    void startDisplay();
    void startBuses();
    bool accessibilityBusAnswers(std::string& why);

    std::filesystem::path folder_;  // logs, the runtime folder
    std::unique_ptr<ChildProcess> display_;
    std::unique_ptr<ChildProcess> sessionBus_;
    std::unique_ptr<ChildProcess> accessibility_;
    std::string displayName_;
    std::string whyNoDisplay_;
    std::string whyNoAccessibilityBus_;
};

// The session of this test program, made by its main before the application.
PrivateSession& privateSession();
void setPrivateSession(PrivateSession* session);

} // namespace vantro::test
