#include "durable_run.h"

#include "parked_folders.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace vantro {
namespace {

// While the batches are named, events are let through this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// A batch of about 2,000 small files: one flush then serves many, and the
// disk gets them while the workers copy the next ones. Each keeps its copy
// and its folder open, so a low limit of open files makes batches smaller:
// the three batches that can be under way at once take three eighths of it.
constexpr std::size_t kBatchDescriptors = 4000;

std::size_t batchDescriptorsWithin(const rlimit& limit)
{
    const rlim_t share = limit.rlim_cur == RLIM_INFINITY ? kBatchDescriptors : limit.rlim_cur / 8;
    return std::clamp<std::size_t>(static_cast<std::size_t>(share), 8, kBatchDescriptors);
}

} // namespace

DurableRun::DurableRun(const std::filesystem::path& destRoot, TransferView& view, const CancelToken& cancel,
                       RunResult& result, ItemsInOrder& items, const RunOptions& options, bool largeFilesOneAtATime,
                       int threads)
    : view_(view),
      cancel_(cancel),
      failures_(result.failures),
      items_(items),
      destPath_(destRoot),
      discardedCopies_([&cancel] { return cancel.cancelled(); }),
      folderTurns_([&cancel] { return cancel.cancelled(); }),
      diskSteps_(options.diskSteps)
{
    destRootError_ = fso::openRootFolder(destRoot, destRoot_);
    settings_.umask = fso::currentUmask();
    if (largeFilesOneAtATime)
        settings_.largeFileGate = &largeFileGate_;
    settings_.verifyCopies = options.verifyCopies;
    settings_.keepAttributes = options.keepAttributes;
    settings_.mirrorsAttributes = options.mode == MODE_COPY && options.existing == ExistingPolicy::Changed;
    settings_.diskSteps = &diskSteps_;
    settings_.discardedCopies = &discardedCopies_;
    settings_.notes = &result.notes;
    if (destRoot_) {
        destRootIdentity_ = fso::identityOf(*destRoot_);
        batches_ = std::make_unique<NameBatches>(destRoot_, destPath_.native(), settings_, threads, batchDescriptors(),
                                                 items_);
        hardLinks_ = std::make_unique<fso::HardLinks>(destRoot_, [batches = batches_.get()] { batches->sealOpenBatch(); });
        settings_.hardLinks = hardLinks_.get();
        settings_.flushEachFile = fso::needsFlushEachFile(*destRoot_);
        // There each change to a folder's entries goes to the filesystem's
        // process and back.
        if (settings_.flushEachFile)
            settings_.folderTurns = &folderTurns_;
    }
}

// A run left by a throw, out of memory most likely, names nothing more:
// what nobody may be left to tell is discarded, not named.
DurableRun::~DurableRun()
{
    if (batches_ && !finished_)
        batches_->discardRest();
}

bool DurableRun::isDestinationRoot(const fso::OpenFolder& folder) const
{
    return destRootIdentity_ && fso::identityOf(folder) == destRootIdentity_;
}

void DurableRun::nameOnceOnDisk(NameBatches::File file)
{
    batches_->add(std::move(file));
}

void DurableRun::finishFolder(ItemsInOrder::Ticket ticket, const std::string& destPath, const fso::FolderRef& source,
                              const fso::FolderRef& dest, bool afterNames, const std::string& toldPath,
                              const std::optional<fso::FolderTimes>& sourceTimes)
{
    // After a stop a folder's content is not done, and on a share its
    // attributes cost round trips that the stop would wait for.
    if (cancel_.cancelled()) {
        items_.nothing(ticket);
        return;
    }
    // On a share a folder's attributes take round trips: they go with the
    // batch too, side by side with other folders' and off the walk's thread.
    if (afterNames && batches_) {
        batches_->add(NameBatches::Folder{ticket, destPath, source, dest, toldPath, sourceTimes});
        // A deep tree ends thousands of folders in a row; each held here
        // keeps two descriptors until its batch is named.
        while (!batches_->waitForRoom(kWaitSlice) && !cancel_.cancelled())
            view_.processEvents();
        return;
    }
    if (std::error_code error = fso::finishFolder(*source, *dest, settings_, sourceTimes))
        items_.failed(ticket, {FailedStep::SetFolderAttributes, destPath, error});
    else if (!toldPath.empty())
        items_.done(ticket, ItemOutcome::FolderAttributesUpdated, toldPath);
    else
        items_.nothing(ticket);
}

bool DurableRun::nameEverythingNow()
{
    if (!batches_)
        return true;
    batches_->sealOpenBatch();
    while (!batches_->waitIdle(kWaitSlice)) {
        view_.processEvents();
        if (cancel_.cancelled())
            return false;
    }
    return true;
}

void DurableRun::finish()
{
    if (!batches_)
        return;
    if (cancel_.cancelled())
        batches_->discardRest();
    batches_->requestEnd();
    while (!batches_->waitIdle(kWaitSlice)) {
        if (cancel_.cancelled())
            batches_->discardRest();
        view_.processEvents();
    }
    finished_ = true;
    recordFailures();
}

void DurableRun::recordFailures()
{
    for (const TransferFailure& failure : batches_->takeFailures())
        failures_.record(failure.step, failure.path, failure.error);
}

std::size_t batchDescriptors()
{
    struct rlimit limit;
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? batchDescriptorsWithin(limit) : 64;
}

void raiseOpenFolderLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    sizeLevelsHeldOpen();
}

} // namespace vantro
