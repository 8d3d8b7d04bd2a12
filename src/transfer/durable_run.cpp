#include "durable_run.h"

#include "transfer_state.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace vantro {
namespace {

// A move's sources are removed in batches, each after one flush of OUT's
// filesystem: one flush per file would cost more than the copies.
constexpr std::size_t kMovedBatchFiles = 4096;
constexpr off_t kMovedBatchBytes = off_t{512} << 20;

// While a flush runs, events are let through this often.
constexpr auto kFlushEventInterval = std::chrono::milliseconds(10);

// Flushes that a cancel stopped waiting for go on to their end; the process
// waits for them before it exits, so that what they write is not cut short.
class UnfinishedFlushes {
public:
    ~UnfinishedFlushes()
    {
        for (std::thread& flush : flushes_)
            flush.join();
    }
    void keep(std::thread flush)
    {
        std::lock_guard lock(mutex_);
        flushes_.push_back(std::move(flush));
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> flushes_;
};

UnfinishedFlushes& unfinishedFlushes()
{
    static UnfinishedFlushes flushes;
    return flushes;
}

// The state a flush thread shares with the waiting one.
struct FlushJob {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::error_code error;
};

// Flushes OUT's filesystem on a thread of its own, letting events through
// meanwhile, so that the window answers however long the disk takes. With
// stopOnCancel a cancel ends the wait (the flush goes on to its end);
// otherwise the wait lasts until the flush has ended. nullopt when the wait
// was stopped, or not begun after a cancel.
std::optional<std::error_code> flushWithEvents(const fso::FolderRef& folder, TransferView& view, bool stopOnCancel)
{
    auto job = std::make_shared<FlushJob>();
    std::thread flush([job, folder] {
        const std::error_code error = fso::flushFilesystem(*folder);
        std::lock_guard lock(job->mutex);
        job->error = error;
        job->done = true;
        job->ended.notify_one();
    });
    for (;;) {
        if (stopOnCancel && transferState().cancelFlag) {
            unfinishedFlushes().keep(std::move(flush));
            return std::nullopt;
        }
        {
            std::unique_lock lock(job->mutex);
            if (job->ended.wait_for(lock, kFlushEventInterval, [&] { return job->done; })) {
                lock.unlock();
                flush.join();
                return job->error;
            }
        }
        view.processEvents();
    }
}

} // namespace

DurableRun::DurableRun(const std::filesystem::path& destRoot, TransferView& view) : view_(view), destPath_(destRoot)
{
    destRootError_ = fso::openRootFolder(destRoot, destRoot_);
    settings_.umask = fso::currentUmask();
    if (destRoot_) {
        hardLinks_.emplace(destRoot_);
        settings_.hardLinks = &*hardLinks_;
        settings_.flushEachFile = fso::needsFlushEachFile(*destRoot_);
    }
}

DurableRun::~DurableRun() = default;

void DurableRun::removeOnceOnDisk(const std::string& path, const fso::Place& source, const fso::SourceState& copied)
{
    moved_.push_back({path, source.folder->relative(), source.name, copied});
    movedBytes_ += copied.size;
    if (moved_.size() >= kMovedBatchFiles || movedBytes_ >= kMovedBatchBytes)
        removeMovedSources();
}

void DurableRun::finishFolder(const std::string& destPath, const fso::FolderRef& source, const fso::FolderRef& dest)
{
    if (std::error_code error = fso::finishFolder(*source, *dest))
        transferState().failures.record(FailedStep::SetFolderAttributes, destPath, error);
}

// The batch's copies are on disk before any of its sources goes; where the
// flush fails, every source stays.
void DurableRun::removeMovedSources()
{
    if (moved_.empty())
        return;
    const std::optional<std::error_code> flushed = flushWithEvents(destRoot_, view_, false);
    fso::Place place;
    std::error_code folderError;
    for (const MovedSource& source : moved_) {
        // The folder is found again without following any link; a batch
        // holds the files of one folder side by side.
        if (!place.folder || place.folder->relative() != source.folder)
            folderError = fso::openFolderBeneath(sourceRoot_, source.folder, place.folder);
        place.name = source.name;
        std::error_code error = *flushed ? *flushed : folderError;
        if (!error)
            error = fso::removeMovedSource(place, source.copied);
        if (error)
            transferState().failures.record(FailedStep::MoveFile, source.path, error);
    }
    moved_.clear();
    movedBytes_ = 0;
}

void DurableRun::finish()
{
    if (!destRoot_)
        return;
    if (!moved_.empty()) {
        // That flush is the last one this run needs: only sources go after it.
        removeMovedSources();
        return;
    }
    const std::optional<std::error_code> flushed = flushWithEvents(destRoot_, view_, true);
    if (flushed && *flushed)
        transferState().failures.record(FailedStep::FlushToDisk, destPath_, *flushed);
}

void raiseOpenFolderLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace vantro
