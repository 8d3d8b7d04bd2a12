#include "file_work_queue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace vantro {
namespace {

// Files handed over but not yet shown, per worker: enough to keep every
// worker busy while this thread sleeps, and each entry is small: the copy
// holds no file data in memory. A cancel abandons only the files already
// started, at most one per worker.
constexpr std::size_t kFilesPerWorker = 16;

// Files handed over but not yet shown while they lie in fewer folders than
// there are workers: far enough ahead for a few folders of a thousand files
// each, and each entry is a few hundred bytes.
constexpr std::size_t kWindowFiles = 8192;

// Where few workers may share a folder, the walk keeps files of this many
// folders a worker handed over: while the queue is emptied at the end, the
// last folders then go on side by side, not one after another.
constexpr std::size_t kFoldersPerWorkerWhenBound = 2;

// Entries of any kind waiting their turn: keeps memory bounded when one large
// file holds the head and the walk meets many empty folders meanwhile.
constexpr std::size_t kEntryLimit = 2 * kWindowFiles;

// A sleeping worker is woken once this many files wait for one, or at once
// where no worker is busy: a wake-up for every small file would cost more
// thread switches than the file takes to copy. A busy worker takes the next
// file when it is done without sleeping, and the walk wakes the others at
// its event points and whenever it waits.
constexpr std::size_t kFilesPerWakeUp = 8;

// While waiting for a worker, events are let through this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// Without workers, a large file lets events through this often between its
// chunks.
constexpr auto kChunkEventInterval = std::chrono::milliseconds(30);

// The calling thread's hook: events between chunks, and the run's own token.
fso::ChunkHook inlineHook(TransferView& view, const CancelToken& cancel)
{
    return [&view, &cancel, last = std::chrono::steady_clock::now()](off_t) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= kChunkEventInterval) {
            view.processEvents();
            last = now;
        }
        return !cancel.cancelled();
    };
}

std::error_code runGuarded(const FileWorkQueue::Work& work, const fso::ChunkHook& hook)
{
    try {
        return work(hook);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        // Whatever a file's work throws is that file's failure, never the
        // end of the program.
        return std::make_error_code(std::errc::state_not_recoverable);
    }
}

} // namespace

FileWorkQueue::FileWorkQueue(TransferView& view, const CancelToken& cancel, int workerCount,
                             std::size_t workersPerFolder)
    : view_(view), cancelRequest_(cancel), workersPerFolder_(workersPerFolder)
{
    startWorkers(workerCount);
    fileLimit_ = kFilesPerWorker * workers_.size();
    folderLimit_ = workers_.size() * (workersPerFolder_ > 0 ? kFoldersPerWorkerWhenBound : 1);
}

// A thread that cannot start (no room for its stack, a limit on threads)
// leaves the run to the workers that did start, or with none to the calling
// thread: fewer threads, never a failed or a hung run. The ones started wait
// for work and are ready as they are.
void FileWorkQueue::startWorkers(int count)
{
    try {
        workers_.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
            workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

FileWorkQueue::~FileWorkQueue()
{
    // Normally everything has been shown by now; if not, what is left is
    // abandoned as after a cancel.
    cancelled_ = true;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    workers_.clear();
}

void FileWorkQueue::handOver(Work work, const void* folder, Shown shown)
{
    if (inline_()) {
        shown(runGuarded(work, inlineHook(view_, cancelRequest_)));
        noticeCancel();
        return;
    }
    while (full())
        waitForEnded(WaitFor::OlderHalf);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (groups_.empty() || groups_.back().folder != folder)
            groups_.push_back({folder, {}, 0});
        const bool startsFolder = folder != std::exchange(lastFolder_, folder) || filesInQueue_ == 0;
        entries_.push_back({std::move(work), std::move(shown), {}, false, &groups_.back(), true, startsFolder});
        foldersInQueue_ += startsFolder ? 1 : 0;
        groups_.back().waiting.push_back(&entries_.back());
        ++notStarted_;
        ++filesInQueue_;
        takeEnded();
        wake = idleWorkers_ > 0 && (notStarted_ >= kFilesPerWakeUp || idleWorkers_ == workers_.size());
    }
    if (wake)
        workAvailable_.notify_one();
    showReady();
}

void FileWorkQueue::inTurn(std::function<void()> shown)
{
    if (entries_.empty()) {
        shown();
        noticeCancel();
        return;
    }
    while (entries_.size() >= kEntryLimit)
        waitForEnded(WaitFor::OlderHalf);
    std::lock_guard lock(mutex_);
    entries_.push_back({{}, [shown = std::move(shown)](std::error_code) { shown(); }, {}, true});
}

void FileWorkQueue::eventPoint()
{
    wakeIdleWorkers();
    showEnded();
    view_.processEvents();
    noticeCancel();
}

void FileWorkQueue::finishAll()
{
    setDraining(true);
    while (!entries_.empty())
        waitForEnded(WaitFor::All);
    setDraining(false);
}

void FileWorkQueue::setDraining(bool draining)
{
    std::lock_guard lock(mutex_);
    draining_ = draining;
}

// Full once the files handed over keep every worker busy and lie in as many
// folders as folderLimit_ asks for, or with the window's bound. Files that have
// ended count until they are shown: each holds its folders open till then.
bool FileWorkQueue::full() const
{
    if (entries_.size() >= kEntryLimit || filesInQueue_ >= kWindowFiles)
        return true;
    return filesInQueue_ >= fileLimit_ && foldersInQueue_ >= folderLimit_;
}

// Moves the ended entries at the head to ready_. Called under mutex_, so
// that one lock both hands over and takes back.
void FileWorkQueue::takeEnded()
{
    while (!entries_.empty() && entries_.front().ended) {
        if (entries_.front().file)
            --filesInQueue_;
        if (entries_.front().startsFolder)
            --foldersInQueue_;
        ready_.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
}

// Shows what takeEnded took, in turn.
void FileWorkQueue::showReady()
{
    for (Entry& entry : ready_) {
        entry.shown(entry.result);
        noticeCancel();
    }
    ready_.clear();
}

void FileWorkQueue::showEnded()
{
    {
        std::lock_guard lock(mutex_);
        takeEnded();
    }
    showReady();
}

// Waits a while until the older half of the entries, or all of them, have
// ended, and shows what has; when they are still under way, lets events
// through meanwhile. The workers' ends thus wake this thread once for many
// files rather than once for each.
void FileWorkQueue::waitForEnded(WaitFor what)
{
    wakeIdleWorkers();
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        wakeAt_ = what == WaitFor::OlderHalf ? (entries_.size() - 1) / 2 : entries_.size() - 1;
        waiting_ = true;
        ended = workEnded_.wait_for(lock, kWaitSlice, [this] { return oldestHaveEnded(); });
        waiting_ = false;
        takeEnded();
    }
    showReady();
    if (!ended) {
        view_.processEvents();
        noticeCancel();
    }
}

// Files that wait while workers sleep get them all going.
void FileWorkQueue::wakeIdleWorkers()
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = idleWorkers_ > 0 && notStarted_ > 0;
    }
    if (wake)
        workAvailable_.notify_all();
}

// Whether the entries up to wakeAt_ have ended, as far as a waiting thread
// needs to know: the oldest one and the one at wakeAt_. Called under mutex_.
bool FileWorkQueue::oldestHaveEnded() const
{
    return entries_.front().ended && entries_[wakeAt_].ended;
}

// The workers see a cancel through their own flag, set at the walk's event
// points.
void FileWorkQueue::noticeCancel()
{
    if (cancelRequest_.cancelled())
        cancelled_.store(true, std::memory_order_relaxed);
}

bool FileWorkQueue::mayJoin(const Group& group) const
{
    return !group.waiting.empty() && (workersPerFolder_ == 0 || group.working < workersPerFolder_);
}

// Called under mutex_. The groups before the first one a worker may join
// are the ones workers are in, so the search is short.
bool FileWorkQueue::anyStartableLocked() const
{
    return notStarted_ > 0
           && std::any_of(groups_.begin(), groups_.end(), [this](const Group& group) { return mayJoin(group); });
}

// The oldest waiting file of the oldest folder that no worker is in; where
// every such folder has a worker, of the one with the fewest. Where a bound
// holds the workers of a folder and the queue is only emptied, the folders
// with the most files left go first among those, so that the last ones end
// together rather than one after another with few workers each. Called under
// mutex_ with a file that may be started.
FileWorkQueue::Entry* FileWorkQueue::takeNextLocked()
{
    const bool longestFirst = draining_ && workersPerFolder_ > 0;
    Group* chosen = nullptr;
    for (Group& group : groups_) {
        if (!mayJoin(group))
            continue;
        if (!chosen || group.working < chosen->working
            || (longestFirst && group.working == chosen->working && group.waiting.size() > chosen->waiting.size()))
            chosen = &group;
        if (group.working == 0 && !longestFirst)
            break;
    }
    Entry* entry = chosen->waiting.front();
    chosen->waiting.pop_front();
    ++chosen->working;
    --notStarted_;
    return entry;
}

// Called under mutex_. A folder leaves the groups with its last file.
void FileWorkQueue::endLocked(Entry& entry, std::error_code result)
{
    entry.result = result;
    entry.ended = true;
    Group* group = std::exchange(entry.group, nullptr);
    if (--group->working == 0 && group->waiting.empty())
        groups_.remove_if([group](const Group& g) { return &g == group; });
    if (waiting_ && oldestHaveEnded())
        workEnded_.notify_one();
}

// One lock a file: the end of one file and the start of the next.
void FileWorkQueue::workerLoop()
{
    const fso::ChunkHook hook = [this](off_t) { return !cancelled_.load(std::memory_order_relaxed); };
    Entry* finished = nullptr;
    std::error_code result;
    for (;;) {
        Entry* entry = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (finished)
                endLocked(*finished, result);
            ++idleWorkers_;
            workAvailable_.wait(lock, [this] { return stopping_ || anyStartableLocked(); });
            --idleWorkers_;
            // A file that waits for its folder has a worker there, which
            // takes it after its own.
            if (!anyStartableLocked())
                return;
            entry = takeNextLocked();
        }
        result = hook(0) ? runGuarded(entry->work, hook) : make_error_code(fso::FsError::Cancelled);
        entry->work = nullptr;  // lets go of its folders now, not when it is shown
        finished = entry;
    }
}

} // namespace vantro
