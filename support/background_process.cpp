/*
 * Runs a helper program in its own process group, optionally waits for a line from it on a pipe,
 * and ends the group on destruction. start() prepares all strings and pointer arrays, forks, and
 * leaves the child's side to becomeChild(), which replaces itself with the program. To learn
 * readiness, a caller makes a ReadyPipe first, passes its write end as keepFd, and calls
 * readLine() only after start(), because readLine() closes the parent's write end. A missing
 * program or failed fork yields a null pointer and a reason.
 */
#include "background_process.h"

#include "system_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantro::support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Without an '=' find gives npos, so the whole entry counts as the name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment with extra laid over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string name = nameOf(*entry);
        // Whole names are compared, so an extra "PATH=/x" replaces PATH but leaves PATH_INFO
        // alone.
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == name; });
        if (!replaced)
            env.emplace_back(*entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings)
{
    // The pointers borrow from strings, which must stay alive and unchanged until execve has used
    // them.
    std::vector<char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The child's side of the fork: its own group, death with the parent, the
// log as its output; never returns. Only async-signal-safe calls.
[[noreturn]] void becomeChild(char* const* args, char* const* env, int parent, int log, int keepFd)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent)
        _exit(1);
    // Clearing the descriptor flags removes close-on-exec, which ReadyPipe sets, so this one
    // descriptor survives execve.
    if (keepFd >= 0)
        ::fcntl(keepFd, F_SETFD, 0);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(log >= 0 ? log : devNull, STDOUT_FILENO);
    ::dup2(log >= 0 ? log : devNull, STDERR_FILENO);
    ::execve(args[0], args, env);
    // Reached only when execve fails; start() has returned a process by then, so the caller sees a
    // child that ended early.
    _exit(127);
}

bool waitForExit(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error such as ECHILD also counts as ended: running() may already have collected the
        // child.
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                            const BackgroundSetup& setup, std::string& why)
{
    const std::optional<fs::path> program = findTool(argv.at(0));
    if (!program) {
        why = argv[0] + " is not installed";
        return nullptr;
    }
    // Built before fork: the child only redirects and execs.
    std::vector<std::string> strings = argv;
    // execve does not search PATH, so the resolved path takes the place of the bare name.
    strings[0] = program->native();
    const std::vector<char*> args = pointersTo(strings);
    const std::vector<std::string> envStrings = environmentWith(setup.env);
    const std::vector<char*> env = pointersTo(envStrings);
    const int log =
        setup.log.empty() ? -1 : ::open(setup.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(args.data(), env.data(), parent, log, setup.keepFd);
    if (log >= 0)
        ::close(log);
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before we might end it
    return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(pid));
}

bool BackgroundProcess::running() const
{
    int status = 0;
    // Zero means the child has not ended yet. Once it has, this call collects it, and later calls
    // get an error, which also reads as not running.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// The whole group: the accessibility bus launcher leaves a bus of its own.
BackgroundProcess::~BackgroundProcess()
{
    ::kill(-pid_, SIGTERM);
    // SIGTERM gives the leader up to three seconds to clean up before the group is killed.
    if (!waitForExit(pid_, std::chrono::seconds(3)))
        ::kill(-pid_, SIGKILL);
    waitForExit(pid_, std::chrono::seconds(3));
    ::kill(-pid_, SIGKILL);  // whatever of the group outlived its leader
}

ReadyPipe::ReadyPipe()
{
    int ends[2];
    // On failure both ends stay -1, so open() is false and the destructor closes nothing.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        why_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
}

ReadyPipe::~ReadyPipe()
{
    for (int fd : {readEnd_, writeEnd_})
        if (fd >= 0)
            ::close(fd);
}

std::string ReadyPipe::readLine(std::chrono::milliseconds limit)
{
    if (writeEnd_ >= 0)
        ::close(writeEnd_);
    writeEnd_ = -1;
    return readLineWithin(readEnd_, limit);
}

std::string readLineWithin(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    const auto deadline = Clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        // Recomputed each round, so interrupted polls and partial lines do not stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {};
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};  // the writer ended first
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // A line may arrive in pieces, "9" and then "9\n" giving "99"; whatever followed the newline
    // in the same read is dropped.
    text.resize(text.find('\n'));
    return text;
}

std::string lastLines(const fs::path& file, std::size_t count)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string text;
    // Ten lines with count 3 start at index 7; two lines start at 0, as the unsigned subtraction
    // would wrap. An unreadable file gives an empty text.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n    " + lines[i];
    return text;
}

} // namespace vantro::support
