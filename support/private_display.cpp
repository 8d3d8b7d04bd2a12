#include "private_display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace vantro::support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(15);

// A client connection to the display's socket: the server answers. The
// server is started with -noreset: without it, this client leaving last
// would make it reset just as the next one connects.
bool answers(const std::string& number)
{
    const std::string socketPath = "/tmp/.X11-unix/X" + number;
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

std::unique_ptr<PrivateDisplay> PrivateDisplay::start(const std::filesystem::path& logFile, const std::string& screen,
                                                      std::string& why)
{
    ReadyPipe ready;
    if (!ready.open()) {
        why = ready.why();
        return nullptr;
    }
    // Xvfb writes its display number to this pipe once it accepts clients.
    std::unique_ptr<BackgroundProcess> server = BackgroundProcess::start(
        {"Xvfb", "-displayfd", std::to_string(ready.writeEnd()), "-screen", "0", screen, "-nolisten", "tcp",
         "-noreset"},
        {.log = logFile, .keepFd = ready.writeEnd()}, why);
    if (!server) {
        why += " (Debian package xvfb)";
        return nullptr;
    }
    const std::string number = ready.readLine(kStartLimit);
    if (number.empty() || !answers(number)) {
        why = "Xvfb did not come up within 15 s; it said:" + lastLines(logFile, 5);
        return nullptr;
    }
    return std::unique_ptr<PrivateDisplay>(new PrivateDisplay(std::move(server), ":" + number));
}

} // namespace vantro::support
