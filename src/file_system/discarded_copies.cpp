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

// An abandoned copy of a large file can take seconds to close: the kernel
// drops its cached pages and frees its blocks then. Those closes happen on a
// thread of their own, so that a cancel or a failure is shown at once; the
// process waits for them before it exits.
class DiscardedCopies {
public:
    ~DiscardedCopies()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    void close(int fd)
    {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable() && !startThread()) {
            lock.unlock();
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        queued_.notify_one();
    }

private:
    // Where no thread can start, the copy is closed on the calling thread:
    // slower to show, never lost. Called under mutex_.
    bool startThread()
    {
        try {
            thread_ = std::thread([this] { closeQueued(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void closeQueued()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [this] { return stopping_ || !fds_.empty(); });
            if (fds_.empty())
                return;
            const int fd = fds_.back();
            fds_.pop_back();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::vector<int> fds_;
    bool stopping_ = false;
    std::thread thread_;
};

// Below this a copy's pages go in well under a frame.
constexpr blkcnt_t kDiscardInBackgroundBlocks = (64 << 20) / 512;

} // namespace

void closeAbandonedCopy(int fd)
{
    static DiscardedCopies discarded;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_blocks >= kDiscardInBackgroundBlocks)
        discarded.close(fd);
    else
        ::close(fd);
}

} // namespace vantro::fso
