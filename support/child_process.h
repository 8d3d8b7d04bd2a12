#pragma once

// A program run as a child process, as cron or a script runs it: no
// display, no Qt platform chosen, unless its setup names them. Every wait is
// bounded.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantro::support {

struct ChildResult {
    bool exited = false;     // false: killed, or still running at the time limit
    int status = -1;         // the exit status when exited
    int signal = 0;          // the signal that ended it when not
    std::string out{};
    std::string err{};
    double wallSeconds = 0;  // fork to reap
    double peakMb = 0;       // its max RSS, as wait4 reports it

    // As a shell reports it: 128 + the signal for one that was killed.
    int exitCode() const { return exited ? status : 128 + signal; }
};

// What names a display or a Qt platform: a child without them opens no
// window.
inline const std::vector<std::string> kDisplayVariables{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Where a child's standard input comes from.
enum class ChildInput {
    Null,  // /dev/null
    Ours,  // our own, as a shell leaves it
};

// Where a child's standard output and error go.
enum class ChildOutput {
    Captured,  // pipes read by Child
    Unread,    // a pipe whose reader has gone: every write fails (EPIPE)
    Closed,    // no descriptors 1 and 2 at all
};

// Where the standard error of a child whose output is captured goes.
enum class ChildErrors {
    Captured,  // a pipe read by Child, as its output
    Ours,      // our own, as a shell leaves it
    Log,       // the file ChildSetup::errorLog, made afresh
};

struct ChildSetup {
    ChildOutput output = ChildOutput::Captured;
    std::optional<rlim_t> addressSpaceBytes{};  // RLIMIT_AS of the child
    std::optional<rlim_t> openFiles{};          // RLIMIT_NOFILE of the child, soft and hard
    std::vector<std::string> env{};             // NAME=value entries added to its environment or replacing them
    std::vector<std::string> unset = kDisplayVariables;  // names taken out of our environment for it
    ChildInput input = ChildInput::Null;
    ChildErrors errors = ChildErrors::Captured;
    std::filesystem::path errorLog{};
    std::vector<int> cpus{};  // the CPUs it may run on, as taskset -c sets them; empty: ours
};

// A child with standard input from /dev/null and its output captured, unless
// set up otherwise. SIGPIPE has its default action in it, as a shell gives.
// A program without a slash in its name is looked up on PATH. Throws when no
// child can be started.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const ChildSetup& setup = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it is still running; reads what it wrote meanwhile.
    bool running();
    // Waits until its main thread sleeps in one of the system calls, as
    // /proc/PID/syscall shows it: in its event loop's poll, say, or in a read
    // of its input. False when it did not within the limit, or ended first.
    bool waitUntilAsleepIn(const std::vector<long>& calls, std::chrono::milliseconds limit);
    // Waits until its output ends and it ends, at most limit; a child still
    // running then is killed.
    ChildResult finish(std::chrono::milliseconds limit);

private:
    void readAvailable(int timeoutMs);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::chrono::steady_clock::time_point started_;
    int outPipe_ = -1;
    int errPipe_ = -1;
    ChildResult result_;
    bool reaped_ = false;
};

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::minutes(2));

// A child on a pseudo-terminal: standard input, output and error are all
// the terminal, as when someone starts it by hand.
class TerminalChild {
public:
    TerminalChild(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~TerminalChild();
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    // Waits until text has appeared count times in all that was written, at
    // most limit. False when it did not.
    // False where no pseudo-terminal could be had.
    bool started() const { return pid_ > 0; }
    bool waitFor(const std::string& text, std::size_t count, std::chrono::milliseconds limit);
    void type(const std::string& keys);
    ChildResult finish(std::chrono::milliseconds limit);
    const std::string& output() const { return output_; }

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::chrono::steady_clock::time_point started_;
    int terminal_ = -1;
    std::string output_;
};

std::size_t occurrences(const std::string& text, const std::string& part);

} // namespace vantro::support
