/*
 * Runs a program as a child, on pipes or on a pseudo-terminal, collects its output and reports how
 * it ended. ExecArguments builds the argument and environment arrays before the fork; the parent
 * then alternates poll with non-blocking reads through drain(). Both finish() methods read until
 * the output ends or the deadline passes, then poll for the exit and kill a child that is still
 * there. Reading comes before waiting because a child blocked on a full pipe or terminal could not
 * exit.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantro::support {
namespace {

using Clock = std::chrono::steady_clock;

// The '=' makes the prefix test match whole names only, so a variable such as DISPLAY_MODE is
// kept.
const char* const kDisplayVariables[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

// NAME=value in place of an entry for NAME, or added.
void setVariable(std::vector<std::string>& environment, const std::string& entry)
{
    // The name keeps its '=', so "A=1" replaces "A=0" but not "AB=0". The entry must contain an
    // '='.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
}

// argv and envp for execve; the strings live as long as this.
struct ExecArguments {
    ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {})
        : strings(args), environment(environmentWithoutDisplay())
    {
        for (const std::string& entry : env)
            setVariable(environment, entry);
        // Pointers are taken only once each vector is complete, since inserting or growing could
        // move the strings and leave them dangling. A copy of this struct would still point into
        // the original.
        strings.insert(strings.begin(), program.native());
        for (std::string& s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : environment)
            envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Reads what is there without blocking; false at the end of the stream.
bool drain(int fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // EAGAIN means nothing more for now. End of stream and other errors, such as EIO from a
        // terminal, give false. The descriptor must be non-blocking, or the loop would hang in
        // read.
        return got < 0 && errno == EAGAIN;
    }
}

bool waitForExit(pid_t pid, Clock::time_point deadline, ChildResult& result)
{
    for (;;) {
        int status = 0;
        // The child is checked before the clock, so one that has already ended is still collected
        // when the deadline has passed.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exited = WIFEXITED(status);
            result.status = result.exited ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (done < 0 || Clock::now() >= deadline)
            return false;
        ::usleep(2000);
    }
}

void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a limit is expected to end soon; it also
    // removes the zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Caps one poll at 100 ms, so callers recheck their conditions at least that often: 250 ms
    // left gives 100, 40 gives 40, and a passed deadline gives 0.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 100)) : 0;
}

} // namespace

std::vector<std::string> environmentWithoutDisplay()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        bool names = false;
        for (const char* variable : kDisplayVariables)
            names = names || std::strncmp(*entry, variable, std::strlen(variable)) == 0;
        if (!names)
            environment.emplace_back(*entry);
    }
    return environment;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after each match, so overlaps are not counted: "aaa" holds "aa" once.
    // part must not be empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
void setUpChild(const ChildSetup& setup, int out, int err)
{
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // The original pipe ends are close-on-exec; only the copies made by dup2 reach the program.
    if (setup.output == ChildOutput::Closed) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    } else {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
    }
    // Limits come last, so that a low openFiles cannot make the open of /dev/null above fail.
    if (setup.addressSpaceBytes) {
        const struct rlimit limit = {*setup.addressSpaceBytes, *setup.addressSpaceBytes};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (setup.openFiles) {
        const struct rlimit limit = {*setup.openFiles, *setup.openFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildSetup& setup)
{
    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    ExecArguments exec(program, args, setup.env);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return;
    if (setup.output != ChildOutput::Captured) {
        // Gone before the child starts: it never holds them either.
        ::close(out[0]);
        ::close(err[0]);
        // With -1 here, the reading code treats both streams as already ended.
        out[0] = err[0] = -1;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        setUpChild(setup, out[1], err[1]);
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends had to be closed first: a read end reports end of stream only when
    // no process holds its write end.
    outPipe_ = out[0];
    errPipe_ = err[0];
    for (int fd : {outPipe_, errPipe_})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    // After finish() has collected the child, its pid may belong to another process, so it must
    // not be signalled.
    if (pid_ > 0 && !reaped_)
        killAndReap(pid_);
    for (int fd : {outPipe_, errPipe_})
        if (fd >= 0)
            ::close(fd);
}

void Child::readAvailable(int timeoutMs)
{
    // poll ignores negative descriptors, so a stream that has ended can stay in the array.
    pollfd watched[2] = {{outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}};
    ::poll(watched, 2, timeoutMs);
    if (outPipe_ >= 0 && !drain(outPipe_, result_.out)) {
        ::close(outPipe_);
        outPipe_ = -1;
    }
    if (errPipe_ >= 0 && !drain(errPipe_, result_.err)) {
        ::close(errPipe_);
        errPipe_ = -1;
    }
}

bool Child::running()
{
    // Reading here keeps a talkative child from stalling on a full pipe while the caller only
    // polls running().
    readAvailable(0);
    if (reaped_)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child uncollected, so finish() can still fetch its status. si_pid
    // stays 0 while nothing has ended, hence the zeroed info.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

ChildResult Child::finish(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // A descendant that inherited a pipe can hold this loop until the deadline even after the
    // child itself has exited.
    while ((outPipe_ >= 0 || errPipe_ >= 0) && Clock::now() < deadline)
        readAvailable(remainingMs(deadline));
    if (!waitForExit(pid_, deadline, result_)) {
        killAndReap(pid_);
        result_.exited = false;
    }
    reaped_ = true;
    // Picks up output written between the last read and the child's end.
    readAvailable(0);
    return result_;
}

ChildResult runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit)
{
    Child child(program, args);
    return child.finish(limit);
}

TerminalChild::TerminalChild(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    ExecArguments exec(program, args);
    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 50;
    // forkpty makes the new terminal the child's controlling terminal and its three standard
    // streams.
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    if (pid_ > 0)
        ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
}

TerminalChild::~TerminalChild()
{
    // finish() sets pid_ to -1, so only a child never finished is killed here.
    if (pid_ > 0)
        killAndReap(pid_);
    if (terminal_ >= 0)
        ::close(terminal_);
}

bool TerminalChild::readSome(int timeoutMs)
{
    pollfd watched{terminal_, POLLIN, 0};
    ::poll(&watched, 1, timeoutMs);
    // The end of a terminal whose child has gone reads as EIO.
    return drain(terminal_, output_);
}

bool TerminalChild::waitFor(const std::string& text, std::size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Counts over all output since the start, not since the last call: to await a second identical
    // prompt, pass 2.
    while (occurrences(output_, text) < count) {
        // Recounted on the way out, because the last read may have brought the missing text
        // together with the end of the stream.
        if (Clock::now() >= deadline || !readSome(remainingMs(deadline)))
            return occurrences(output_, text) >= count;
    }
    return true;
}

void TerminalChild::type(const std::string& keys)
{
    [[maybe_unused]] const ssize_t written = ::write(terminal_, keys.data(), keys.size());
}

ChildResult TerminalChild::finish(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && readSome(remainingMs(deadline))) {
    }
    ChildResult result;
    if (!waitForExit(pid_, deadline, result)) {
        killAndReap(pid_);
        result.exited = false;
    }
    // From here started() is false and the destructor sends no signal.
    pid_ = -1;
    // The terminal merges both output streams, so err stays empty.
    result.out = output_;
    return result;
}

} // namespace vantro::support
