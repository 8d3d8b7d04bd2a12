#include "durable_run.h"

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

// The batches of cancelled runs, named to their end behind them, with the
// hard-link tables their first copies settle in.
class RunsBehind {
public:
    struct Run {
        std::unique_ptr<fso::HardLinks> hardLinks;
        std::unique_ptr<NameBatches> batches;  // ends first: its end waits for its thread
    };

    void keep(Run run)
    {
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
    }
    // Whether every one has given its last name, without waiting.
    bool allNamed()
    {
        std::lock_guard lock(mutex_);
        return std::all_of(runs_.begin(), runs_.end(),
                           [](const Run& run) { return run.batches->waitIdle(std::chrono::milliseconds(0)); });
    }
    void waitForAll()
    {
        std::vector<Run> ending;
        {
            std::lock_guard lock(mutex_);
            ending.swap(runs_);
        }
    }

private:
    std::mutex mutex_;
    std::vector<Run> runs_;
};

RunsBehind& runsBehind()
{
    static RunsBehind* runs = new RunsBehind;  // never destroyed: waitForRunsBehind ends them
    return *runs;
}

} // namespace

DurableRun::DurableRun(const std::filesystem::path& destRoot, TransferView& view, const CancelToken& cancel,
                       RunResult& result, bool verifyCopies, bool largeFilesOneAtATime, int threads)
    : view_(view), cancel_(cancel), failures_(result.failures), destPath_(destRoot)
{
    // A run cancelled just before may still be naming its last copies into
    // the same folders; the window answers meanwhile.
    while (!runsBehind().allNamed()) {
        view_.processEvents();
        std::this_thread::sleep_for(kWaitSlice);
    }
    waitForRunsBehind();
    destRootError_ = fso::openRootFolder(destRoot, destRoot_);
    settings_.umask = fso::currentUmask();
    if (largeFilesOneAtATime)
        settings_.largeFileGate = &largeFileGate_;
    settings_.verifyCopies = verifyCopies;
    if (destRoot_) {
        destRootIdentity_ = fso::identityOf(*destRoot_);
        batches_ = std::make_unique<NameBatches>(
            destRoot_, destPath_.native(), threads, batchDescriptors(),
            [&result](ItemOutcome outcome, const std::string& path) { result.noteDone(outcome, path); });
        hardLinks_ = std::make_unique<fso::HardLinks>(destRoot_, [batches = batches_.get()] { batches->sealOpenBatch(); });
        settings_.hardLinks = hardLinks_.get();
        settings_.flushEachFile = fso::needsFlushEachFile(*destRoot_);
    }
}

DurableRun::~DurableRun() = default;

bool DurableRun::isDestinationRoot(const fso::OpenFolder& folder) const
{
    return destRootIdentity_ && fso::identityOf(folder) == destRootIdentity_;
}

void DurableRun::nameOnceOnDisk(NameBatches::File file)
{
    batches_->add(std::move(file));
}

void DurableRun::finishFolder(const std::string& destPath, const fso::FolderRef& source, const fso::FolderRef& dest,
                              bool afterNames)
{
    if (afterNames && namesLater()) {
        recordFailures();
        batches_->add(NameBatches::Folder{destPath, source, dest});
        // A deep tree ends thousands of folders in a row; each held here
        // keeps two descriptors until its batch is named.
        while (!batches_->waitForRoom(kWaitSlice) && !cancel_.cancelled())
            view_.processEvents();
        return;
    }
    if (std::error_code error = fso::finishFolder(*source, *dest))
        failures_.record(FailedStep::SetFolderAttributes, destPath, error);
}

bool DurableRun::namesLater() const
{
    return batches_ && !settings_.flushEachFile;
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
    recordFailures();
    return true;
}

void DurableRun::finish()
{
    if (!batches_)
        return;
    batches_->requestEnd();
    while (!batches_->waitIdle(kWaitSlice)) {
        if (cancel_.cancelled()) {
            recordFailures();
            batches_->requestEnd(false);
            batches_->stopTellingDone();
            runsBehind().keep({std::move(hardLinks_), std::move(batches_)});
            return;
        }
        view_.processEvents();
    }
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

void waitForRunsBehind()
{
    runsBehind().waitForAll();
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
