#include "durable_run.h"

#include "transfer_state.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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
// meanwhile, so that the window answers however long the disk takes. A
// cancel ends the wait, and the flush goes on to its end: nullopt then.
std::optional<std::error_code> flushWithEvents(const fso::FolderRef& folder, TransferView& view)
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
        if (transferState().cancelFlag) {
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

// Removes a move's sources batch by batch on a thread of its own, each batch
// only after a flush of OUT's filesystem has put its copies on disk, while
// the run goes on copying the next ones.
class DurableRun::SourceRemover {
public:
    SourceRemover(fso::FolderRef sourceRoot, fso::FolderRef destRoot)
        : sourceRoot_(std::move(sourceRoot)), destRoot_(std::move(destRoot)), thread_([this] { removeBatches(); })
    {
    }

    ~SourceRemover()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Hands a batch over. One waits while the one before it has not begun.
    void submit(std::vector<MovedSource> batch, TransferView& view)
    {
        waitWithEvents(view, [this] { return !pending_; });
        std::lock_guard lock(mutex_);
        pending_ = std::move(batch);
        changed_.notify_all();
    }

    // Until every batch handed over is done.
    void waitUntilDone(TransferView& view)
    {
        waitWithEvents(view, [this] { return !pending_ && !busy_; });
    }

    std::vector<TransferFailure> takeFailures()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(failures_, {});
    }

private:
    template <typename Done>
    void waitWithEvents(TransferView& view, Done done)
    {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, kFlushEventInterval, done))
                return;
            lock.unlock();
            view.processEvents();
        }
    }

    void removeBatches()
    {
        for (;;) {
            std::vector<MovedSource> batch;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || pending_; });
                if (!pending_)
                    return;
                batch = std::move(*pending_);
                pending_.reset();
                busy_ = true;
            }
            changed_.notify_all();
            std::vector<TransferFailure> failures = removeBatch(batch);
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
                failures_.insert(failures_.end(), failures.begin(), failures.end());
            }
            changed_.notify_all();
        }
    }

    // Where the flush fails, every source of the batch stays.
    std::vector<TransferFailure> removeBatch(const std::vector<MovedSource>& batch)
    {
        std::vector<TransferFailure> failures;
        const std::error_code flushError = fso::flushFilesystem(*destRoot_);
        fso::Place place;
        std::error_code folderError;
        for (const MovedSource& source : batch) {
            // The folder is found again without following any link; a batch
            // holds the files of one folder side by side.
            if (!place.folder || place.folder->relative() != source.folder)
                folderError = fso::openFolderBeneath(sourceRoot_, source.folder, place.folder);
            place.name = source.name;
            std::error_code error = flushError ? flushError : folderError;
            if (!error)
                error = fso::removeMovedSource(place, source.copied);
            if (error)
                failures.push_back({FailedStep::MoveFile, source.path, error});
        }
        return failures;
    }

    const fso::FolderRef sourceRoot_;
    const fso::FolderRef destRoot_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<MovedSource>> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<TransferFailure> failures_;
    std::thread thread_;
};

DurableRun::DurableRun(const std::filesystem::path& destRoot, TransferView& view, bool largeFilesOneAtATime)
    : view_(view), destPath_(destRoot)
{
    destRootError_ = fso::openRootFolder(destRoot, destRoot_);
    settings_.umask = fso::currentUmask();
    if (largeFilesOneAtATime)
        settings_.largeFileGate = &largeFileGate_;
    settings_.verifyCopies = transferState().verifyCopies;
    if (destRoot_) {
        hardLinks_.emplace(destRoot_);
        settings_.hardLinks = &*hardLinks_;
        settings_.flushEachFile = fso::needsFlushEachFile(*destRoot_);
    }
}

DurableRun::~DurableRun() = default;

void DurableRun::removeOnceOnDisk(const std::string& path, const fso::Place& source, const fso::SourceState& copied)
{
    recordRemovalFailures();
    moved_.push_back({path, source.folder->relative(), source.name, copied});
    movedBytes_ += copied.size;
    if (moved_.size() >= kMovedBatchFiles || movedBytes_ >= kMovedBatchBytes)
        handMovedSourcesOver();
}

void DurableRun::finishFolder(const std::string& destPath, const fso::FolderRef& source, const fso::FolderRef& dest)
{
    if (std::error_code error = fso::finishFolder(*source, *dest))
        transferState().failures.record(FailedStep::SetFolderAttributes, destPath, error);
}

void DurableRun::handMovedSourcesOver()
{
    if (!remover_)
        remover_ = std::make_unique<SourceRemover>(sourceRoot_, destRoot_);
    remover_->submit(std::exchange(moved_, {}), view_);
    movedBytes_ = 0;
}

void DurableRun::recordRemovalFailures()
{
    if (!remover_)
        return;
    for (const TransferFailure& failure : remover_->takeFailures())
        transferState().failures.record(failure.step, failure.path, failure.error);
}

void DurableRun::finish()
{
    if (!destRoot_)
        return;
    if (remover_ || !moved_.empty()) {
        // The last batch's flush is the last one this run needs: only
        // sources go after it. A cancel does not stop it, so that no copy
        // is left beside its source.
        handMovedSourcesOver();
        remover_->waitUntilDone(view_);
        recordRemovalFailures();
        return;
    }
    const std::optional<std::error_code> flushed = flushWithEvents(destRoot_, view_);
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
