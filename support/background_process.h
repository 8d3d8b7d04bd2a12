#pragma once

// Helper programs (an X server, a bus) that run beside a test or benchmark
// and must not outlive it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantro::support {

struct BackgroundSetup {
    std::vector<std::string> env{};  // NAME=value entries added to our environment or replacing them
    std::filesystem::path log{};     // where its stdout and stderr go; empty: /dev/null
    int keepFd = -1;                 // a descriptor it inherits, e.g. to announce that it is ready
};

// A program run in a process group of its own, so that a Ctrl-C at the
// terminal stays ours. The group is ended when this goes; the program itself
// also dies with us if we are killed outright.
class BackgroundProcess {
public:
    // Starts argv[0] (found on PATH). Nothing, with the reason in why, when
    // it cannot be started.
    static std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& argv,
                                                    const BackgroundSetup& setup, std::string& why);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running() const;

private:
    explicit BackgroundProcess(int pid) : pid_(pid) {}
    int pid_;
};

// A pipe on which a helper says it is ready: it inherits the write end and
// writes one line there, as Xvfb its display number or dbus-daemon its
// address. Both ends are closed when this goes.
class ReadyPipe {
public:
    ReadyPipe();
    ~ReadyPipe();
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;

    // False when no pipe could be had; why() says why.
    bool open() const { return readEnd_ >= 0; }
    const std::string& why() const { return why_; }
    int writeEnd() const { return writeEnd_; }
    // The helper's line within the limit, empty when none came. Our write end
    // is closed first, so that a helper that dies ends the wait.
    std::string readLine(std::chrono::milliseconds limit);

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::string why_;
};

// The first line that fd gives within the limit, without its newline; empty
// when it gives none in time or ends first.
std::string readLineWithin(int fd, std::chrono::milliseconds limit);

// The last lines of a log file, indented, for a reason given to the user.
std::string lastLines(const std::filesystem::path& file, std::size_t count);

} // namespace vantro::support
