#include "private_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartLimitMs = 15000;

// Variables through which a program would reach the caller's desktop.
const char* const kCallerSession[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                      "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SESSION_MANAGER"};

PrivateSession* current = nullptr;

bool onPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The child's side of the fork: its own group, death with the parent, the
// log as its output; never returns.
[[noreturn]] void becomeChild(std::vector<char*>& args, int parent, int log, int keepFd)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        _exit(1);
    if (keepFd >= 0)
        ::fcntl(keepFd, F_SETFD, 0);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(log >= 0 ? log : devNull, STDOUT_FILENO);
    ::dup2(log >= 0 ? log : devNull, STDERR_FILENO);
    ::execvp(args[0], args.data());
    _exit(127);
}

bool waitForExit(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const fs::path& logFile,
                                                  int keepFd, std::string& why)
{
    if (!onPath(argv.at(0))) {
        why = argv[0] + " is not installed";
        return nullptr;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(args, parent, log, keepFd);
    if (log >= 0)
        ::close(log);
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before we might end it
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

bool ChildProcess::running() const
{
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// The whole group: the accessibility bus launcher leaves a bus of its own.
ChildProcess::~ChildProcess()
{
    ::kill(-pid_, SIGTERM);
    if (!waitForExit(pid_, std::chrono::seconds(3)))
        ::kill(-pid_, SIGKILL);
    waitForExit(pid_, std::chrono::seconds(3));
    ::kill(-pid_, SIGKILL);  // whatever of the group outlived its leader
}

std::string readLine(int fd, int timeoutMs)
{
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {};
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};  // the writer ended first
        text.append(buffer, static_cast<std::size_t>(got));
    }
    text.resize(text.find('\n'));
    return text;
}

std::string lastLines(const fs::path& file, std::size_t count)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n    " + lines[i];
    return text;
}

PrivateSession::PrivateSession()
{
    for (const char* name : kCallerSession)
        ::unsetenv(name);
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
    accessibility_.reset();
    sessionBus_.reset();
    display_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Xvfb writes its display number to a pipe once it takes clients.
void PrivateSession::startDisplay()
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        whyNoDisplay_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const fs::path log = folder_ / "xvfb.log";
    display_ = ChildProcess::start({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1024x768x24",
                                    "-nolisten", "tcp"},
                                   log, pipeFds[1], whyNoDisplay_);
    ::close(pipeFds[1]);
    const std::string number = display_ ? readLine(pipeFds[0], kStartLimitMs) : std::string();
    ::close(pipeFds[0]);
    if (display_ && number.empty()) {
        display_.reset();
        whyNoDisplay_ = "Xvfb did not come up within 15 s; it said:" + lastLines(log, 5);
    }
    if (!display_) {
        whyNoDisplay_ = "no X server for the tests of the real window system: " + whyNoDisplay_;
        return;
    }
    displayName_ = ":" + number;
    ::setenv("DISPLAY", displayName_.c_str(), 1);
}

// The session bus prints its address once it takes clients; the launcher of
// the accessibility bus then registers on it.
void PrivateSession::startBuses()
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        whyNoAccessibilityBus_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    sessionBus_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:dir=" + folder_.native(),
                                       "--print-address=" + std::to_string(pipeFds[1])},
                                      folder_ / "session-bus.log", pipeFds[1], whyNoAccessibilityBus_);
    ::close(pipeFds[1]);
    const std::string address = sessionBus_ ? readLine(pipeFds[0], kStartLimitMs) : std::string();
    ::close(pipeFds[0]);
    if (address.empty()) {
        sessionBus_.reset();
        whyNoAccessibilityBus_ = "no D-Bus session bus (Debian package dbus-daemon): " + whyNoAccessibilityBus_;
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    accessibility_ = ChildProcess::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                         folder_ / "at-spi.log", -1, whyNoAccessibilityBus_);
    std::string why;
    if (!accessibility_ || !accessibilityBusAnswers(why)) {
        accessibility_.reset();
        whyNoAccessibilityBus_ = "no accessibility bus (Debian package at-spi2-core): " + whyNoAccessibilityBus_ + why;
    }
}

// The launcher has taken its name on the session bus when the probe can read
// the accessibility bus's address from it.
bool PrivateSession::accessibilityBusAnswers(std::string& why)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (Clock::now() < deadline) {
        if (!accessibility_->running()) {
            why = "the launcher ended; it said:" + lastLines(folder_ / "at-spi.log", 5);
            return false;
        }
        const std::string command = std::string(ATSPI_PROBE_PATH) + " --bus >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "its bus did not answer within 15 s";
    return false;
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
