/*
 * Runs a child with its stdout on a pipe, reads that to the end, then reaps the child with wait4
 * for its exit status and peak memory. runInTurn and runChecked are both built on runChild. Apart
 * from this, a signal handler records SIGINT or SIGTERM in two globals; nothing here stops by
 * itself, so callers have to ask interrupted() between children.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vantro::bench {

namespace {

// A handler may cut in anywhere, so it does no more than store into these two. 0 in gSignal means
// that no signal has come.
volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gSender = 0;

void onInterrupt(int signal, siginfo_t* info, void*)
{
    // The sender goes first, so that code which sees gSignal set finds the pid already there.
    gSender = info ? info->si_pid : 0;
    gSignal = signal;
}

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The shell's convention: a child killed by SIGKILL, signal 9, gives 137.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string commandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    return line.size() > 200 ? line.substr(0, 200) + " ..." : line;
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment with setup.env laid over it.
std::vector<std::string> environmentFor(const ChildSetup& setup)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string name = nameOf(*entry);
        // An entry that setup.env sets anew is dropped here, or the child would get two of the
        // same name and getenv would find the old one first. A name in both unset and env ends up
        // with the value from env.
        bool replaced = std::find(setup.unset.begin(), setup.unset.end(), name) != setup.unset.end();
        for (const auto& extra : setup.env)
            replaced = replaced || nameOf(extra) == name;
        if (!replaced)
            env.emplace_back(*entry);
    }
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    return env;
}

// Opened before fork, -1 when stderr stays ours.
int openErrorLog(const ChildSetup& setup)
{
    if (setup.errorLog.empty())
        return -1;
    // O_CLOEXEC closes this descriptor at exec; the copy that dup2 makes on stderr does not
    // inherit the flag and stays open.
    const int fd = ::open(setup.errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throwErrno("open the error log");
    return fd;
}

// The pointers lead into the caller's strings, which must outlive the result and stay unchanged.
// The closing nullptr is how exec finds the end of the list.
std::vector<char*> pointersTo(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const auto& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildResult runChild(const std::vector<std::string>& argv, const ChildSetup& setup)
{
    // Built before fork: the child only sets its CPUs, calls dup2 and execs.
    const std::vector<char*> args = pointersTo(argv);
    // Kept in a variable of its own because env points into it until exec.
    const std::vector<std::string> envStrings = environmentFor(setup);
    const std::vector<char*> env = pointersTo(envStrings);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : setup.cpus)
        CPU_SET(cpu, &cpus);

    const int errorLog = openErrorLog(setup);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throwErrno("pipe");

    // Taken before fork, so the time includes starting the program as well as running it.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throwErrno("fork");
    if (pid == 0) {
        // Set in the child, so that our own CPU mask stays as it was.
        if (!setup.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            _exit(126);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (errorLog >= 0)
            ::dup2(errorLog, STDERR_FILENO);
        ::execvpe(args[0], args.data(), env.data());
        // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    ::close(pipeFds[1]);
    if (errorLog >= 0)
        ::close(errorLog);
    ChildResult result;
    // The read ends only when no write end is open, hence the close of ours above. It must come
    // before wait4: a child that filled the pipe with nobody reading would block and never exit.
    result.output = readAll(pipeFds[0]);
    ::close(pipeFds[0]);

    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child and what it reaped itself, while RUSAGE_CHILDREN would
    // still show the highest peak of earlier children.
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            throwErrno("wait4");
    }
    const auto end = std::chrono::steady_clock::now();
    result.wallSeconds = std::chrono::duration<double>(end - start).count();
    result.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    result.exitCode = exitCodeOf(status);
    return result;
}

ChildResult runInTurn(const std::vector<std::vector<std::string>>& steps, const ChildSetup& setup)
{
    ChildResult all;
    for (const auto& argv : steps) {
        const ChildResult one = runChild(argv, setup);
        all.wallSeconds += one.wallSeconds;
        // The steps never overlap, so their peaks are not added: 1.5 s at 20 MB and then 0.5 s at
        // 4 MB give 2.0 s and 20 MB.
        all.peakMb = std::max(all.peakMb, one.peakMb);
        all.exitCode = one.exitCode;
        all.output += one.output;
        if (one.exitCode != 0)
            break;
    }
    return all;
}

void runChecked(const std::vector<std::string>& argv)
{
    const ChildResult result = runChild(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("failed (" + std::to_string(result.exitCode) + "): " + commandLine(argv));
}

std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    // Reached when the mask could not be read; the CPUs are then numbered from 0 up to the count
    // that is online.
    if (cpus.empty()) {
        for (long cpu = 0; cpu < ::sysconf(_SC_NPROCESSORS_ONLN); ++cpu)
            cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

bool interrupted() { return gSignal != 0; }

// Meant to be called once interrupted() is true. Pid 0 stands for the kernel, as with Ctrl-C at a
// terminal.
std::string interruptReason()
{
    return std::string("interrupted by ") + strsignal(gSignal) + " from pid " + std::to_string(gSender);
}

void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_sigaction = onInterrupt;
    // Without SA_RESTART a signal makes read and wait4 return EINTR, which is why runChild's loops
    // try again.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace vantro::bench
