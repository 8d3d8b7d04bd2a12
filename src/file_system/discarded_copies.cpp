// The copies of a run that are never named, closed beside the run.

#include "file_system_detail.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Below this a copy's pages go in well under a frame.
constexpr blkcnt_t kDiscardInBackgroundBlocks = (64 << 20) / 512;

bool slowToClose(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_blocks >= kDiscardInBackgroundBlocks;
}

} // namespace

// The thread that closes the large copies, started with the first of them.
struct DiscardedCopies::Closer {
    ~Closer()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        queued.notify_one();
        if (thread.joinable())
            thread.join();
    }

    void close(int fd)
    {
        std::unique_lock lock(mutex);
        if (!thread.joinable() && !startThread()) {
            lock.unlock();
            ::close(fd);
            return;
        }
        fds.push_back(fd);
        queued.notify_one();
    }

    // Where no thread can start, the copy is closed on the calling thread:
    // slower to show, never lost. Called under mutex.
    bool startThread()
    {
        try {
            thread = std::thread([this] { closeQueued(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void closeQueued()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            queued.wait(lock, [this] { return stopping || !fds.empty(); });
            if (fds.empty())
                return;
            const int fd = fds.back();
            fds.pop_back();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable queued;
    std::vector<int> fds;
    bool stopping = false;
    std::thread thread;
};

DiscardedCopies::DiscardedCopies() : closer_(std::make_unique<Closer>()) {}

DiscardedCopies::~DiscardedCopies() = default;

void DiscardedCopies::close(int fd)
{
    if (slowToClose(fd))
        closer_->close(fd);
    else
        ::close(fd);
}

} // namespace vantro::fso
