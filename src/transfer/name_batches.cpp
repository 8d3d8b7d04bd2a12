#include "name_batches.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>

namespace vantro {
namespace {

// A full batch: enough files that one flush serves many, few enough bytes
// that the disk gets them while the workers copy the next ones.
constexpr off_t kBatchBytes = off_t{64} << 20;

// How many full batches' descriptors may be held at once, sealed or being
// named: a worker that would hold more waits.
constexpr std::size_t kBatchesHeld = 3;

// The files of a batch by the folder they take their names in, each
// folder's in their order; files without one are left out. One thread takes
// each folder: names in one folder wait for each other on the folder's lock
// in the kernel, so threads in one folder would only spin there.
template <typename FolderOf>
std::vector<std::vector<std::size_t>> byFolder(std::size_t count, FolderOf folderOf)
{
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<const void*, std::size_t> groupOf;
    for (std::size_t i = 0; i < count; ++i) {
        const void* folder = folderOf(i);
        if (!folder)
            continue;
        const auto [at, isNew] = groupOf.try_emplace(folder, groups.size());
        if (isNew)
            groups.emplace_back();
        groups[at->second].push_back(i);
    }
    return groups;
}

} // namespace

NameBatches::NameBatches(fso::FolderRef destRoot, std::string destPath, const fso::CopySettings& settings,
                         int threads, std::size_t maxDescriptors, ItemsInOrder& items)
    : destRoot_(std::move(destRoot)),
      destPath_(std::move(destPath)),
      settings_(settings),
      maxDescriptors_(std::max<std::size_t>(maxDescriptors, 4)),
      items_(items),
      pool_(threads)
{
    // The naming thread first: the flushing thread asks whether it runs.
    try {
        namer_ = std::thread([this] { namerLoop(); });
        thread_ = std::thread([this] { run(true); });
    } catch (const std::system_error&) {
        // Without a thread of its own every batch is named where it is
        // sealed; without the naming thread, where it is flushed.
    }
}

NameBatches::~NameBatches()
{
    requestEnd();
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        namerStopping_ = true;
    }
    namerWake_.notify_all();
    if (namer_.joinable())
        namer_.join();
}

void NameBatches::add(File file)
{
    // A copy that ends after a stop is discarded with the rest.
    if (discarding()) {
        items_.nothing(file.ticket);
        return;
    }
    std::unique_lock lock(mutex_);
    open_.bytes += file.copy ? file.copy->size() : 0;
    // The copy, and each folder once that the batch's copies or moved
    // sources are in: the copies of one folder share its descriptor.
    std::size_t descriptors = file.copy ? 1 : 0;
    if (file.copy && open_.heldFolders.insert(file.copy->folder()).second)
        ++descriptors;
    if (file.movedSource && open_.heldFolders.insert(file.movedSource->folder.get()).second)
        ++descriptors;
    open_.descriptors += descriptors;
    held_ += descriptors;
    open_.files.push_back(std::move(file));
    if (!fullLocked())
        return;
    sealLocked();
    if (thread_.joinable())
        changed_.wait(lock, [this] { return roomLocked(); });
    lock.unlock();
    if (!thread_.joinable())
        run(false);
}

void NameBatches::add(Folder folder)
{
    if (discarding()) {
        items_.nothing(folder.ticket);
        return;
    }
    std::unique_lock lock(mutex_);
    open_.descriptors += 2;
    held_ += 2;
    open_.folders.push_back(std::move(folder));
    if (!fullLocked())
        return;
    sealLocked();
    lock.unlock();
    if (!thread_.joinable())
        run(false);
}

void NameBatches::sealOpenBatch()
{
    {
        std::lock_guard lock(mutex_);
        sealLocked();
    }
    if (!thread_.joinable())
        run(false);
}

void NameBatches::discardRest()
{
    discarding_ = true;
    requestEnd(false);
}

void NameBatches::requestEnd(bool finalFlushes)
{
    {
        std::lock_guard lock(mutex_);
        sealLocked();
        endRequested_ = true;
        finalFlushesWanted_ = finalFlushesWanted_ && finalFlushes;
    }
    changed_.notify_all();
    if (!thread_.joinable())
        run(false);
}

bool NameBatches::waitForRoom(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return roomLocked(); });
}

bool NameBatches::waitIdle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [this] { return sealed_.empty() && inFlight_ == 0 && (!endRequested_ || ended_); });
}

std::vector<TransferFailure> NameBatches::takeFailures()
{
    std::lock_guard lock(mutex_);
    return std::exchange(failures_, {});
}

bool NameBatches::roomLocked() const
{
    return held_ < kBatchesHeld * maxDescriptors_;
}

bool NameBatches::fullLocked() const
{
    return open_.descriptors >= maxDescriptors_ || open_.bytes >= kBatchBytes;
}

void NameBatches::sealLocked()
{
    if (open_.files.empty() && open_.folders.empty())
        return;
    sealed_.push_back(std::exchange(open_, {}));
    changed_.notify_all();
}

// The thread's loop; without a thread, one pass over what is sealed, on the
// caller's thread. While one batch takes its names on the naming thread, the
// next one is flushed: the disk never waits for the names.
void NameBatches::run(bool ownThread)
{
    // Without a thread of its own, callers take turns, so batches keep
    // their order.
    std::unique_lock oneAtATime(inlineRun_, std::defer_lock);
    if (!ownThread)
        oneAtATime.lock();
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            if (ownThread)
                changed_.wait(lock, [this] { return !sealed_.empty() || (endRequested_ && !ended_); });
            if (sealed_.empty()) {
                if (!endRequested_ || ended_)
                    return;
                changed_.wait(lock, [this] { return !toName_ && !naming_; });
                lock.unlock();
                endRun();
                return;
            }
            batch = takeSealedLocked();
            ++inFlight_;
        }
        if (!discarding())
            batch.flushed = flushData(batch.files);
        if (ownThread && namer_.joinable())
            handToNamer(std::move(batch));
        else
            nameAndRelease(batch);
    }
}

// Waits while the naming thread still names the batch before.
void NameBatches::handToNamer(Batch batch)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !toName_ && !naming_; });
    toName_ = std::move(batch);
    namerWake_.notify_one();
}

void NameBatches::namerLoop()
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            namerWake_.wait(lock, [this] { return toName_ || namerStopping_; });
            if (!toName_)
                return;
            batch = std::move(*toName_);
            toName_.reset();
            naming_ = true;
        }
        nameAndRelease(batch);
    }
}

void NameBatches::nameAndRelease(Batch& batch)
{
    nameBatch(batch);
    const std::size_t released = batch.descriptors;
    batch = {};  // closes what it held
    std::lock_guard lock(mutex_);
    held_ -= released;
    --inFlight_;
    naming_ = false;
    changed_.notify_all();
}

void NameBatches::endRun()
{
    bool flush = false;
    {
        std::lock_guard lock(mutex_);
        ++inFlight_;
        flush = finalFlushesWanted_;
    }
    if (flush)
        finalFlushes();
    std::lock_guard lock(mutex_);
    --inFlight_;
    ended_ = true;
    changed_.notify_all();
}

// One flush puts the data of every copy of the batch on the disk.
std::error_code NameBatches::flushData(const std::vector<File>& files)
{
    const bool anyUnnamed = std::any_of(files.begin(), files.end(), [](const File& f) { return f.copy != nullptr; });
    return anyUnnamed ? fso::flushFilesystem(*destRoot_, settings_) : std::error_code{};
}

// Every batch sealed by now, as one: while the disk takes one flush, the
// workers fill the next batches, and one flush then serves them all. So the
// flushes follow the disk's pace, however fast the copies come.
NameBatches::Batch NameBatches::takeSealedLocked()
{
    Batch batch = std::move(sealed_.front());
    sealed_.pop_front();
    for (; !sealed_.empty(); sealed_.pop_front()) {
        Batch& next = sealed_.front();
        std::move(next.files.begin(), next.files.end(), std::back_inserter(batch.files));
        std::move(next.folders.begin(), next.folders.end(), std::back_inserter(batch.folders));
        batch.bytes += next.bytes;
        batch.descriptors += next.descriptors;
    }
    return batch;
}

void NameBatches::nameBatch(Batch& batch)
{
    std::vector<std::optional<TransferFailure>> failed(batch.files.size());
    std::vector<char> sourceKept(batch.files.size(), 0);  // not vector<bool>: threads set its entries side by side
    nameFiles(batch.files, batch.flushed, failed);
    removeSources(batch.files, failed, sourceKept);
    tellDone(batch.files, failed, sourceKept);
    finishFolders(batch.folders);
}

// A copy left without its name by a stop is nothing; a moved file whose
// source a stop kept is a copy.
void NameBatches::tellDone(const std::vector<File>& files, const std::vector<std::optional<TransferFailure>>& failed,
                           const std::vector<char>& sourceKept)
{
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& file = files[i];
        if (failed[i])
            items_.failed(file.ticket, std::move(*failed[i]));
        else if (file.copy)
            items_.nothing(file.ticket);
        else if (sourceKept[i])
            items_.done(file.ticket, ItemOutcome::Copied, file.path);
        else
            items_.done(file.ticket, file.outcome, file.path);
    }
}

// New names are given side by side. A replace passes through a hidden
// temporary name for the moment between two calls; one at a time, so that a
// kill can leave one such name at most, which the next run removes.
void NameBatches::nameFiles(std::vector<File>& files, std::error_code flushed,
                            std::vector<std::optional<TransferFailure>>& failed)
{
    // What a stop leaves unnamed keeps its copy, discarded when the batch
    // ends, and is told as nothing.
    const auto name = [&](std::size_t i) {
        File& file = files[i];
        if (discarding())
            return;
        const std::error_code error = flushed ? flushed : file.copy->name();
        if (error)
            failed[i] = TransferFailure{file.step, file.path, error};
        file.copy.reset();
    };
    const auto groups = byFolder(files.size(), [&files](std::size_t i) {
        const File& file = files[i];
        return file.copy && !file.copy->replaces() ? static_cast<const void*>(file.copy->folder()) : nullptr;
    });
    pool_.run(groups.size(), [&](std::size_t g) {
        for (std::size_t i : groups[g])
            name(i);
    });
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].copy)
            name(i);
}

// A source goes only once its copy's name is on the disk too. A stop keeps
// the sources that are left.
void NameBatches::removeSources(std::vector<File>& files, std::vector<std::optional<TransferFailure>>& failed,
                                std::vector<char>& sourceKept)
{
    bool anySource = false;
    for (std::size_t i = 0; i < files.size(); ++i)
        anySource |= files[i].movedSource && !failed[i] && !files[i].copy;
    if (!anySource)
        return;
    const std::error_code flushed = discarding() ? std::error_code{} : fso::flushFilesystem(*destRoot_, settings_);
    const auto groups = byFolder(files.size(), [&](std::size_t i) {
        const File& file = files[i];
        const bool waits = file.movedSource && !file.copy && !failed[i];
        return waits ? static_cast<const void*>(file.movedSource->folder.get()) : nullptr;
    });
    pool_.run(groups.size(), [&](std::size_t g) {
        for (std::size_t i : groups[g]) {
            if (discarding()) {
                sourceKept[i] = true;
                continue;
            }
            const std::error_code error =
                flushed ? flushed : fso::removeMovedSource(*files[i].movedSource, files[i].copied, settings_);
            if (error)
                failed[i] = TransferFailure{FailedStep::MoveFile, files[i].path, error};
        }
    });
    for (const File& file : files)
        if (file.movedSource && !sourceFolder_) {
            sourceFolder_ = file.movedSource->folder;
            sourceFolderPath_ = std::filesystem::path(file.path).parent_path().native();
        }
}

// Side by side: the attributes of one folder change nothing in another, and
// on a share each folder's take round trips.
void NameBatches::finishFolders(const std::vector<Folder>& folders)
{
    pool_.run(folders.size(), [&](std::size_t i) {
        const Folder& folder = folders[i];
        const std::error_code error =
            discarding() ? std::error_code{} : fso::finishFolder(*folder.source, *folder.dest, settings_, folder.sourceTimes);
        if (error)
            items_.failed(folder.ticket, {FailedStep::SetFolderAttributes, folder.destPath, error});
        else if (!folder.toldPath.empty() && !discarding())
            items_.done(folder.ticket, ItemOutcome::FolderAttributesUpdated, folder.toldPath);
        else
            items_.nothing(folder.ticket);
    });
}

// The last names, and the folders' attributes, reach OUT's disk; the removed
// sources reach IN's, so that a power cut right after "done" does not bring
// them back beside their copies.
void NameBatches::finalFlushes()
{
    if (std::error_code error = fso::flushFilesystem(*destRoot_, settings_))
        fail({FailedStep::FlushToDisk, destPath_, error});
    if (sourceFolder_)
        if (std::error_code error = fso::flushFilesystem(*sourceFolder_, settings_))
            fail({FailedStep::FlushToDisk, sourceFolderPath_, error});
}

void NameBatches::fail(TransferFailure failure)
{
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
}

} // namespace vantro
