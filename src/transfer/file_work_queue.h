#pragma once

#include "file_system_object.h"
#include "run_types.h"
#include "transfer_view.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantro {

// The work of a run on its decided files, in the order the walk hands it
// over. The bytes are moved by worker threads; everything the user sees of a
// file (its count-down, its path, a failure) happens on the calling thread
// when its turn comes, after everything handed over before it. So the window
// walks the tree as it would with one thread, and the workers never touch
// the view or the run's state.
//
// The workers spread over the folders the walk has handed files of: each
// takes the oldest file of a folder nobody works in, so that no folder's lock
// in the kernel is shared by all of them. Where the walk has handed over
// files of too few folders, it may go further ahead, up to a bound. Where a
// folder's lock is held for a round trip (a share), a bound on the workers in
// one folder keeps the others free for the next folder the walk hands over.
//
// With no workers each file is transferred at once on the calling thread,
// letting events through between the chunks of a large file.
class FileWorkQueue {
public:
    // Moves the bytes of one file; returns FsError::Cancelled when the hook
    // asked it to stop.
    using Work = std::function<std::error_code(const fso::ChunkHook&)>;
    // Shows a file's work once it has ended, with its result.
    using Shown = std::function<void(std::error_code)>;

    // Starts as many of the workers as the system lets start. At most
    // workersPerFolder of them write into one folder at a time; 0: any number.
    FileWorkQueue(TransferView& view, const CancelToken& cancel, int workerCount, std::size_t workersPerFolder = 0);
    ~FileWorkQueue();
    FileWorkQueue(const FileWorkQueue&) = delete;
    FileWorkQueue& operator=(const FileWorkQueue&) = delete;

    // Hands a file's work over; folder: the one it is written into, for
    // spreading the workers. While the queue is full this waits for the
    // oldest entries, letting events through.
    void handOver(Work work, const void* folder, Shown shown);
    void handOver(Work work, Shown shown) { handOver(std::move(work), nullptr, std::move(shown)); }

    // Something to show, or record, in its turn among the files.
    void inTurn(std::function<void()> shown);

    // An event point: shows what has ended, lets pending events through and
    // passes a cancel on to the workers.
    void eventPoint();

    // Waits for everything handed over and shows it. A question or the end of
    // the run comes only after this.
    void finishAll();

private:
    struct Group;
    struct Entry {
        Work work;  // empty for what is only shown, and once done
        Shown shown;
        std::error_code result;
        bool ended = false;  // guarded by mutex_ once handed to the workers
        Group* group = nullptr;  // while its work waits or is under way
        bool file = false;
        bool startsFolder = false;  // the first of the files handed over in a row for one folder
    };
    // The files of one folder not yet ended, in turn order.
    struct Group {
        const void* folder = nullptr;
        std::deque<Entry*> waiting;
        std::size_t working = 0;  // its files under way
    };

    enum class WaitFor { OlderHalf, All };

    void startWorkers(int count);
    bool inline_() const { return workers_.empty(); }
    bool full() const;
    bool mayJoin(const Group& group) const;
    bool anyStartableLocked() const;
    Entry* takeNextLocked();
    void endLocked(Entry& entry, std::error_code result);
    void takeEnded();
    void showReady();
    void showEnded();
    void waitForEnded(WaitFor what);
    bool oldestHaveEnded() const;
    void noticeCancel();
    void wakeIdleWorkers();
    void setDraining(bool draining);
    void workerLoop();

    TransferView& view_;
    const CancelToken& cancelRequest_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable workEnded_;
    std::deque<Entry> entries_;      // in turn order; changed under mutex_, read there by workers
    std::list<Group> groups_;        // by age; guarded by mutex_
    std::size_t notStarted_ = 0;     // entries waiting in groups_; guarded by mutex_
    std::vector<Entry> ready_;       // taken from entries_, to be shown; the calling thread's
    std::size_t filesInQueue_ = 0;   // entries_ of files; the calling thread's
    std::size_t foldersInQueue_ = 0; // entries_ that start a folder's files; the calling thread's
    const void* lastFolder_ = nullptr;  // the calling thread's
    std::size_t fileLimit_ = 0;
    std::size_t folderLimit_ = 0;
    const std::size_t workersPerFolder_;
    bool stopping_ = false;          // guarded by mutex_
    bool draining_ = false;          // nothing more comes until all has ended; guarded by mutex_
    std::size_t idleWorkers_ = 0;    // workers asleep on workAvailable_; guarded by mutex_
    bool waiting_ = false;           // this thread sleeps on workEnded_; guarded by mutex_
    std::size_t wakeAt_ = 0;         // ...until the entries up to this one have ended
    std::vector<std::jthread> workers_;
};

} // namespace vantro
