// The copies of a run that are never named, closed where nobody waits.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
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

// What a closing process is given: a copy's descriptor, and where it has a
// hidden name, the name and a descriptor of its own of the folder; or a
// folder to remove where it is empty (no copy).
struct Discarded {
    int fd = -1;
    int folder = -1;
    std::string name{};
};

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

// Returns once every writer of the pipe has closed its end.
void waitForEnd(int pipe)
{
    char byte;
    while (::read(pipe, &byte, 1) != 0 && errno == EINTR) {
    }
}

// The closing process of one handful: it holds the copies from the fork on,
// and lets go of them once this process has closed its own, which the end
// of the pipe tells; so the blocks are freed there. A copy is closed before
// its name goes: FUSE gives a file removed while open a hidden name of its
// own until it is closed, a round trip more, and a folder that still holds
// that name cannot go. Folders go last, once the names in them have, those
// that the earlier handfuls' processes remove too (the end of
// earlierHandfuls, -1 where there is none to wait for).
[[noreturn]] void closeOnceLetGo(const std::vector<Discarded>& handful, int letGo, int earlierHandfuls)
{
    waitForEnd(letGo);
    for (const Discarded& copy : handful) {
        if (copy.fd < 0)
            continue;
        ::close(copy.fd);
        if (!copy.name.empty())
            ::unlinkat(copy.folder, copy.name.c_str(), 0);
    }
    if (earlierHandfuls >= 0)
        waitForEnd(earlierHandfuls);
    for (const Discarded& folder : handful)
        if (folder.fd < 0)
            ::unlinkat(folder.folder, folder.name.c_str(), AT_REMOVEDIR);
    ::_exit(0);
}

std::vector<int> descriptorsOf(const std::vector<Discarded>& handful)
{
    std::vector<int> fds;
    for (const Discarded& copy : handful)
        for (const int fd : {copy.fd, copy.folder})
            if (fd >= 0)
                fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// What this process holds of a handful once it is handed over, or where no
// process could take it: the copies' names and the folders are then left
// for the next run, and only closed.
void closeOurs(const std::vector<Discarded>& handful)
{
    for (const Discarded& copy : handful)
        for (const int fd : {copy.fd, copy.folder})
            if (fd >= 0)
                ::close(fd);
}

void keepAlso(std::vector<int>& keep, int fd)
{
    if (fd >= 0)
        keep.insert(std::upper_bound(keep.begin(), keep.end(), fd), fd);
}

// The processes of the handfuls so far each hold the writing end of one
// pipe until they end; the last one waits for them all at its reading end
// before it removes the folders.
struct Handfuls {
    int done = -1;      // the reading end
    int underWay = -1;  // the writing end
};

// Hands the copies to a process of their own, forked twice so that it is
// nobody's child to wait for; false where none can start. The last handful
// waits for the earlier ones.
bool handToAProcess(const std::vector<Discarded>& handful, const Handfuls& handfuls, bool last)
{
    std::vector<int> keep = descriptorsOf(handful);
    keep.reserve(keep.size() + 2);  // the pipes' ends go in without allocating: nothing throws with them open
    int letGo[2];
    if (::pipe(letGo) != 0)
        return false;
    keepAlso(keep, letGo[0]);
    keepAlso(keep, last ? handfuls.done : handfuls.underWay);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::fork() != 0)
            ::_exit(0);
        closeAllBut(keep);
        closeOnceLetGo(handful, letGo[0], last ? handfuls.done : -1);
    }
    ::close(letGo[0]);
    if (child < 0) {
        ::close(letGo[1]);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    closeOurs(handful);  // the closing process holds the files: these closes are cheap
    ::close(letGo[1]);
    return true;
}

} // namespace

struct DiscardedCopies::Closer {
    ~Closer()
    {
        handOver();
        for (const int fd : {handfuls.done, handfuls.underWay})
            if (fd >= 0)
                ::close(fd);
    }

    void take(Discarded copy)
    {
        std::lock_guard lock(mutex);
        held.push_back(std::move(copy));
        if (held.size() >= kHandful || Clock::now() - lastHandOver >= kLoneCopy)
            handOver();
    }

    // Folders wait for the end, so that the copies in them go first.
    void takeFolder(Discarded folder)
    {
        std::lock_guard lock(mutex);
        folders.push_back(std::move(folder));
    }

    // Called under mutex, or at the end. No process for them, or no memory
    // to start one: slower to show, never lost.
    void handOver()
    {
        std::vector<Discarded> handful = std::move(held);
        held.clear();
        try {
            if (destroying) {
                handful.insert(handful.end(), folders.begin(), folders.end());
                folders.clear();
            }
            if (handful.empty())
                return;
            if (handfuls.done < 0)
                startHandfuls();
            if (destroying)
                stopHandingOver();
            if (!handToAProcess(handful, handfuls, destroying))
                closeOurs(handful);
        } catch (const std::bad_alloc&) {
            closeOurs(handful);
        }
        lastHandOver = Clock::now();
    }

    void startHandfuls()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0)
            handfuls = {ends[0], ends[1]};
    }

    // The last handful's process sees the pipe's end once the earlier ones
    // have gone: this process holds the writing end no more.
    void stopHandingOver()
    {
        if (handfuls.underWay >= 0)
            ::close(std::exchange(handfuls.underWay, -1));
    }

    std::mutex mutex;
    std::vector<Discarded> held;     // not handed over yet
    std::vector<Discarded> folders;  // handed over with the last handful
    bool destroying = false;
    Clock::time_point lastHandOver{};
    Handfuls handfuls;
};

DiscardedCopies::DiscardedCopies(std::function<bool()> stopped)
    : stopped_(std::move(stopped)), closer_(std::make_unique<Closer>())
{
}

DiscardedCopies::~DiscardedCopies()
{
    closer_->destroying = true;
}

// A copy that finds no memory to wait in is closed here and now: slower to
// show after a stop, never left open. These run in destructors, which must
// not throw.
void DiscardedCopies::close(int fd)
{
    if (stopped_()) {
        try {
            closer_->take({fd});
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    ::close(fd);
}

void DiscardedCopies::discard(int fd, const OpenFolder& folder, const std::string& tempName)
{
    const int folderHeld = stopped_() ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (folderHeld >= 0) {
        try {
            closer_->take({fd, folderHeld, tempName});
            return;
        } catch (const std::bad_alloc&) {
            ::close(folderHeld);
        }
    }
    // Closed first: FUSE would keep an open file under a hidden name.
    close(fd);
    ::unlinkat(folder.fd(), tempName.c_str(), 0);
}

void DiscardedCopies::removeEmptyFolder(const OpenFolder& parent, const std::string& name)
{
    const int parentHeld = ::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0);
    if (parentHeld >= 0)
        closer_->takeFolder({-1, parentHeld, name});
}

} // namespace vantro::fso
