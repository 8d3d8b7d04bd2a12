/*
 * Starts an Xvfb child process and holds it for as long as the VirtualDisplay object lives. The
 * server picks its own display number and reports it through a pipe; the parent reads that number,
 * then probes the matching Unix socket until a connection succeeds. Only then is an object handed
 * out, and its destructor stops the server's process group. A failed start returns null with a
 * reason in why, and a server that does not come up has the tail of its log added.
 */
#include "bench_display.h"

#include "bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace vantro::bench {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds two waits separately: reading the display number, then connecting to the socket.
constexpr auto kStartLimit = std::chrono::seconds(15);

// A client connection to the display's socket: the server answers.
bool answers(const std::string& number)
{
    const std::string socketPath = "/tmp/.X11-unix/X" + number;
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after
        // a failed connect.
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

// The server's last words, for the note that says why the xcb runs are left out.
std::string lastLines(const std::filesystem::path& file, std::size_t count)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string text;
    // With 8 lines and a count of 5 this starts at index 3. With 3 lines it starts at 0, as the
    // unsigned subtraction would wrap.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n    " + lines[i];
    return text;
}

} // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(const std::filesystem::path& logFile, std::string& why)
{
    if (!onPath("Xvfb")) {
        why = "Xvfb is not installed (Debian package xvfb)";
        return nullptr;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Fork keeps descriptor numbers, so this text still names the pipe's write end in the child,
    // which clears close-on-exec on it before the exec.
    const std::string fdText = std::to_string(pipeFds[1]);
    const std::vector<std::string> argv{"Xvfb", "-displayfd", fdText, "-screen", "0", "1280x1024x24",
                                        "-nolisten", "tcp"};
    // These pointers refer to the strings in argv, which must stay alive and unchanged until the
    // exec.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        // Its own process group keeps a Ctrl-C at the terminal for us to
        // handle; the death signal covers a benchmark killed outright.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would follow; a changed
        // parent pid reveals that case.
        if (::getppid() != parent)
            _exit(1);
        ::fcntl(pipeFds[1], F_SETFD, 0);
        // The copies dup2 makes do not inherit close-on-exec, so the standard streams survive the
        // exec while the originals close.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(log >= 0 ? log : devNull, STDERR_FILENO);
        ::execvp(args[0], args.data());
        // Reached only if the exec fails; _exit skips the exit handlers and stdio buffers
        // inherited from the benchmark.
        _exit(127);
    }
    ::close(pipeFds[1]);
    if (log >= 0)
        ::close(log);
    // Xvfb writes its display number to this pipe once it accepts clients.
    const std::string number = readLineWithin(pipeFds[0], kStartLimit);
    ::close(pipeFds[0]);
    if (number.empty() || !answers(number)) {
        stopProcessGroup(pid);
        why = "Xvfb did not come up within 15 s; it said:" + lastLines(logFile, 5);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used. A number of 99 becomes the
    // name ":99".
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(pid, ":" + number));
}

// The child made itself a group leader, so its pid is also the group's id.
VirtualDisplay::~VirtualDisplay() { stopProcessGroup(pid_); }

} // namespace vantro::bench
