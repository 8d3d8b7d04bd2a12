/*
 * Finds a program by name and runs it as a child process, collecting what it prints until it ends
 * or its time is up. runTool resolves the name through findTool, prepares the argument vector
 * before the fork, then alternates between emptying the pipe and asking waitpid whether the child
 * has ended. Failures before the child runs come back in the output, with the status left at -1.
 */
#include "system_tool.h"

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantro::support {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Ends at end of file and also when a non-blocking pipe is merely empty for now.
void drain(int fd, std::string& into)
{
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        into.append(buffer, static_cast<std::size_t>(got));
}

} // namespace

std::optional<fs::path> findTool(const std::string& name)
{
    std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin";
    // PATH goes first, so its tools win over the fixed folders.
    if (const char* path = std::getenv("PATH"))
        folders = std::string(path) + ":" + folders;
    std::istringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

ToolResult runTool(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    ToolResult result;
    const std::optional<fs::path> program = findTool(args.at(0));
    if (!program) {
        result.output = args[0] + " not found";
        return result;
    }
    // argv points into these copies, so they must stay unchanged until execv.
    std::vector<std::string> strings = args;
    strings[0] = program->native();
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.output = "no pipe";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    const int from = pipeEnds[0];
    ::fcntl(from, F_SETFL, O_NONBLOCK);
    if (pid < 0) {
        ::close(from);
        result.output = "no fork";
        return result;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The short wait lets a silent child's end be noticed within about 10 ms; draining in each
        // round keeps a talkative one from blocking on a full pipe.
        pollfd watched{from, POLLIN, 0};
        ::poll(&watched, 1, 10);
        drain(from, result.output);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Death by a signal gives -1, a failed execv 127.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.output += " (did not end in time)";
            break;
        }
    }
    // Output written between the last drain and the child's end is still in the pipe.
    drain(from, result.output);
    ::close(from);
    // One line, for a skip's reason.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    for (std::size_t at; (at = result.output.find('\n')) != std::string::npos;)
        result.output.replace(at, 1, "; ");
    return result;
}

} // namespace vantro::support
