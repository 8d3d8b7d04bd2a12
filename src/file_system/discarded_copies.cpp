// The copies of a run that are never named, closed where nobody waits.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

using Clock = std::chrono::steady_clock;

// A copy let go of this long after the last hand-over goes at once, so
// that its blocks are soon free again; the many that a stop discards within
// a moment go in handfuls of this many, a process each.
constexpr auto kLoneCopy = std::chrono::milliseconds(100);
constexpr std::size_t kHandful = 256;

// In the closing process, which runs after a fork of a process with threads
// and so calls only what is safe there: every descriptor but those in keep
// (sorted) is closed.
void closeAllBut(const std::vector<int>& keep)
{
    unsigned int next = 0;
    for (const int fd : keep) {
        if (static_cast<unsigned int>(fd) > next)
            ::close_range(next, static_cast<unsigned int>(fd) - 1, 0);
        next = static_cast<unsigned int>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);
}

// The closing process of one handful: it holds the copies from the fork on,
// and closes them once this process has closed its own, which the end of
// the pipe tells; so its closes are the last ones, which free the blocks.
[[noreturn]] void closeOnceLetGo(const std::vector<int>& copies, int letGo)
{
    char byte;
    while (::read(letGo, &byte, 1) != 0 && errno == EINTR) {
    }
    for (const int fd : copies)
        ::close(fd);
    ::_exit(0);
}

// Hands the copies to a process of their own, forked twice so that it is
// nobody's child to wait for; false where none can start.
bool handToAProcess(std::vector<int> copies)
{
    int letGo[2];
    if (::pipe(letGo) != 0)
        return false;
    std::sort(copies.begin(), copies.end());
    std::vector<int> keep = copies;
    keep.insert(std::upper_bound(keep.begin(), keep.end(), letGo[0]), letGo[0]);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::fork() != 0)
            ::_exit(0);
        closeAllBut(keep);
        closeOnceLetGo(copies, letGo[0]);
    }
    ::close(letGo[0]);
    if (child < 0) {
        ::close(letGo[1]);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (const int fd : copies)
        ::close(fd);  // the closing process holds the files: these closes are cheap
    ::close(letGo[1]);
    return true;
}

} // namespace

struct DiscardedCopies::Closer {
    ~Closer() { handOver(); }

    void close(int fd)
    {
        std::lock_guard lock(mutex);
        held.push_back(fd);
        if (held.size() >= kHandful || Clock::now() - lastHandOver >= kLoneCopy)
            handOver();
    }

    // Called under mutex, or at the end.
    void handOver()
    {
        if (held.empty())
            return;
        if (!handToAProcess(held)) {
            for (const int fd : held)
                ::close(fd);  // no process for them: slower to show, never lost
        }
        held.clear();
        lastHandOver = Clock::now();
    }

    std::mutex mutex;
    std::vector<int> held;  // not handed over yet
    Clock::time_point lastHandOver{};
};

DiscardedCopies::DiscardedCopies(std::function<bool()> stopped)
    : stopped_(std::move(stopped)), closer_(std::make_unique<Closer>())
{
}

DiscardedCopies::~DiscardedCopies() = default;

void DiscardedCopies::close(int fd)
{
    if (stopped_())
        closer_->close(fd);
    else
        ::close(fd);
}

} // namespace vantro::fso
