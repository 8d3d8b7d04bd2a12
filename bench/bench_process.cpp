#include "bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vantro::bench {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gSender = 0;

void onInterrupt(int signal, siginfo_t* info, void*)
{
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

} // namespace

ChildResult runChild(const std::vector<std::string>& argv)
{
    // Built before fork: the child only calls dup2 and exec.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throwErrno("pipe");

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throwErrno("fork");
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    ChildResult result;
    result.output = readAll(pipeFds[0]);
    ::close(pipeFds[0]);

    int status = 0;
    rusage usage{};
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

void runChecked(const std::vector<std::string>& argv)
{
    const ChildResult result = runChild(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("failed (" + std::to_string(result.exitCode) + "): " + commandLine(argv));
}

bool interrupted() { return gSignal != 0; }

std::string interruptReason()
{
    return std::string("interrupted by ") + strsignal(gSignal) + " from pid " + std::to_string(gSender);
}

void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_sigaction = onInterrupt;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace vantro::bench
