#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantro::support {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment without setup.unset, setup.env laid over it.
std::vector<std::string> environmentFor(const ChildSetup& setup)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::ranges::find(setup.unset, nameOf(*entry)) == setup.unset.end())
            environment.emplace_back(*entry);
    }
    for (const std::string& entry : setup.env) {
        std::erase_if(environment, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
        environment.push_back(entry);
    }
    return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// argv and envp for exec; the strings live as long as this.
struct ExecArguments {
    ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const ChildSetup& setup)
        : strings(args), environment(environmentFor(setup))
    {
        strings.insert(strings.begin(), program.native());
        argv = pointersTo(strings);
        envp = pointersTo(environment);
    }
    std::vector<std::string> strings;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// In the child: execvpe looks a name without a slash up on PATH, as a shell does.
[[noreturn]] void execute(const ExecArguments& exec)
{
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
}

// Polls readable once pid has ended; -1 where the kernel has no pidfd.
int endDescriptor(pid_t pid) { return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1; }

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Caps one poll at 100 ms, so callers recheck their conditions at least that often: 250 ms
    // left gives 100, 40 gives 40, and a passed deadline gives 0.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 100)) : 0;
}

void record(int status, const rusage& usage, Clock::time_point started, ChildResult& result)
{
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reaps pid once it has ended, at most until deadline, waiting on its pidfd
// where there is one. False when it is still running then.
bool reapBy(pid_t pid, int pidfd, Clock::time_point started, Clock::time_point deadline, ChildResult& result)
{
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            record(status, usage, started, result);
            return true;
        }
        if ((done < 0 && errno != EINTR) || Clock::now() >= deadline)
            return false;
        pollfd ended{pidfd, POLLIN, 0};
        ::poll(&ended, pidfd >= 0 ? 1 : 0, pidfd >= 0 ? remainingMs(deadline) : std::min(remainingMs(deadline), 2));
    }
}

void killAndReap(pid_t pid, Clock::time_point started, ChildResult& result)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    record(status, usage, started, result);
}

// Reaps pid at most by the deadline, killing it then if it still runs.
void reapOrKill(pid_t pid, int pidfd, Clock::time_point started, Clock::time_point deadline, ChildResult& result)
{
    if (!reapBy(pid, pidfd, started, deadline, result))
        killAndReap(pid, started, result);
}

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

void closeAll(std::initializer_list<int> fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

cpu_set_t cpuSetOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

// Where the child's standard error goes: a pipe, the log, or ours (-1 and
// -1). Made before fork.
struct ErrorEnds {
    int read = -1;
    int write = -1;
};

ErrorEnds openErrors(const ChildSetup& setup)
{
    const ChildErrors errors = setup.output == ChildOutput::Captured ? setup.errors : ChildErrors::Captured;
    int ends[2] = {-1, -1};
    if (errors == ChildErrors::Captured && ::pipe2(ends, O_CLOEXEC) != 0)
        throwErrno("pipe");
    if (errors == ChildErrors::Log) {
        ends[1] = ::open(setup.errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ends[1] < 0)
            throwErrno("open the error log");
    }
    return {ends[0], ends[1]};
}

// In the child, between fork and exec: only async-signal-safe calls. err
// -1 leaves standard error ours.
void setUpChild(const ChildSetup& setup, const cpu_set_t& cpus, int out, int err)
{
    ::signal(SIGPIPE, SIG_DFL);
    if (!setup.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0)
        ::_exit(126);
    if (setup.input == ChildInput::Null)
        ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (setup.output == ChildOutput::Closed) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    } else {
        ::dup2(out, STDOUT_FILENO);
        if (err >= 0)
            ::dup2(err, STDERR_FILENO);
    }
    if (setup.addressSpaceBytes) {
        const struct rlimit limit = {*setup.addressSpaceBytes, *setup.addressSpaceBytes};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (setup.openFiles) {
        const struct rlimit limit = {*setup.openFiles, *setup.openFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The system call the process's main thread sleeps in; nothing while it
// runs, or where it cannot be told.
std::optional<long> sleepingCall(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    if (file >> call && call >= 0)
        return call;
    return std::nullopt;  // "running", or -1 for a thread asleep outside any call
}

} // namespace

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after each match, so overlaps are not counted: "aaa" holds "aa" once.
    // part must not be empty, or the position would never advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildSetup& setup)
{
    const ExecArguments exec(program, args, setup);
    const cpu_set_t cpus = cpuSetOf(setup.cpus);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throwErrno("pipe");
    ErrorEnds err;
    try {
        err = openErrors(setup);
    } catch (...) {
        closeAll({out[0], out[1]});
        throw;
    }
    if (setup.output != ChildOutput::Captured) {
        // Gone before the child starts: it never holds them either.
        closeAll({out[0], err.read});
        out[0] = err.read = -1;
    }
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        setUpChild(setup, cpus, out[1], err.write);
        execute(exec);
    }
    if (pid_ < 0) {
        const int error = errno;
        closeAll({out[0], out[1], err.read, err.write});
        errno = error;
        throwErrno("fork");
    }
    closeAll({out[1], err.write});
    outPipe_ = out[0];
    errPipe_ = err.read;
    pidfd_ = endDescriptor(pid_);
    for (int fd : {outPipe_, errPipe_})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    if (pid_ > 0 && !reaped_)
        killAndReap(pid_, started_, result_);
    closeAll({outPipe_, errPipe_, pidfd_});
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

bool Child::waitUntilAsleepIn(const std::vector<long>& calls, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (running() && Clock::now() < deadline) {
        const std::optional<long> call = sleepingCall(pid_);
        if (call && std::ranges::find(calls, *call) != calls.end())
            return true;
        ::usleep(2000);
    }
    return false;
}

ChildResult Child::finish(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while ((outPipe_ >= 0 || errPipe_ >= 0) && Clock::now() < deadline)
        readAvailable(remainingMs(deadline));
    reapOrKill(pid_, pidfd_, started_, deadline, result_);
    reaped_ = true;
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
    const ExecArguments exec(program, args, {});
    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 50;
    started_ = Clock::now();
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0)
        execute(exec);
    pidfd_ = endDescriptor(pid_);
    if (pid_ > 0)
        ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
}

TerminalChild::~TerminalChild()
{
    ChildResult ignored;
    if (pid_ > 0)
        killAndReap(pid_, started_, ignored);
    closeAll({terminal_, pidfd_});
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
    reapOrKill(pid_, pidfd_, started_, deadline, result);
    pid_ = -1;
    result.out = output_;
    return result;
}

} // namespace vantro::support
