#include "private_display.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace vantro::support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(15);

// A client connection to the display's socket: the server answers.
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
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Xvfb writes its display number to this pipe once it accepts clients.
    std::unique_ptr<BackgroundProcess> server = BackgroundProcess::start(
        {"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
        {.log = logFile, .keepFd = pipeFds[1]}, why);
    ::close(pipeFds[1]);
    const std::string number = server ? readLineWithin(pipeFds[0], kStartLimit) : std::string();
    ::close(pipeFds[0]);
    if (!server) {
        why += " (Debian package xvfb)";
        return nullptr;
    }
    if (number.empty() || !answers(number)) {
        why = "Xvfb did not come up within 15 s; it said:" + lastLines(logFile, 5);
        return nullptr;
    }
    return std::unique_ptr<PrivateDisplay>(new PrivateDisplay(std::move(server), ":" + number));
}

} // namespace vantro::support
