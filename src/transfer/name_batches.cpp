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

const std::error_code kNoMemory = std::make_error_code(std::errc::not_enough_memory);

// A step that runs out of memory fails as with any other reason. A copy
// then stays without its name, to be discarded: once the name is given
// nothing is allocated.
template <typename Step>
std::error_code failingWithoutMemory(const Step& step)
{
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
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
    holdLocked(file);
    if (!fullLocked() || !sealedInTimeLocked())
        return;
    if (thread_.joinable())
        changed_.wait(lock, [this] { return roomLocked(); });
    lock.unlock();
    if (!thread_.joinable())
        run(false);
}

// The copy, and each folder once that the batch's copies or moved sources
// are in: the copies of one folder share its descriptor. Where memory runs
// out, bad_alloc leaves the batch as it was and the file to its caller,
// whose copy is then discarded as it fails.
void NameBatches::holdLocked(File& file)
{
    const void* copyFolder = file.copy ? file.copy->folder() : nullptr;
    const void* sourceFolder = file.movedSource ? file.movedSource->folder.get() : nullptr;
    bool copyFolderNew = false;
    bool sourceFolderNew = false;
    try {
        copyFolderNew = copyFolder && open_.heldFolders.insert(copyFolder).second;
        sourceFolderNew = sourceFolder && open_.heldFolders.insert(sourceFolder).second;
        open_.files.push_back(std::move(file));
    } catch (const std::bad_alloc&) {
        if (copyFolderNew)
            open_.heldFolders.erase(copyFolder);
        if (sourceFolderNew)
            open_.heldFolders.erase(sourceFolder);
        throw;
    }
    const std::size_t descriptors = (copyFolder ? 1 : 0) + (copyFolderNew ? 1 : 0) + (sourceFolderNew ? 1 : 0);
    open_.bytes += open_.files.back().copy ? open_.files.back().copy->size() : 0;
    open_.descriptors += descriptors;
    held_ += descriptors;
}

// A folder that finds no room in the batch fails for lack of memory: its
// attributes would otherwise be set before the names in it are given.
void NameBatches::add(Folder folder)
{
    if (discarding()) {
        items_.nothing(folder.ticket);
        return;
    }
    std::unique_lock lock(mutex_);
    try {
        open_.folders.push_back(std::move(folder));
    } catch (const std::bad_alloc&) {
        lock.unlock();
        items_.failed(folder.ticket, FailedStep::SetFolderAttributes, std::move(folder.destPath), kNoMemory);
        return;
    }
    open_.descriptors += 2;
    held_ += 2;
    if (!fullLocked() || !sealedInTimeLocked())
        return;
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
        sealedInTimeLocked();  // or the end takes the open batch as it is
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

bool NameBatches::roomLocked() const
{
    return held_ < kBatchesHeld * maxDescriptors_;
}

bool NameBatches::fullLocked() const
{
    return open_.descriptors >= maxDescriptors_ || open_.bytes >= kBatchBytes;
}

bool NameBatches::openEmptyLocked() const
{
    return open_.files.empty() && open_.folders.empty();
}

// Where memory runs out, bad_alloc leaves the batch open, whole.
void NameBatches::sealLocked()
{
    if (openEmptyLocked())
        return;
    sealed_.emplace_back();
    sealed_.back() = std::exchange(open_, {});
    changed_.notify_all();
}

// A batch that cannot be sealed for lack of memory stays open and grows,
// to be sealed by a later call or taken as it is at the end. True when
// sealed.
bool NameBatches::sealedInTimeLocked()
{
    try {
        sealLocked();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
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
            if (!takeNextLocked(batch)) {
                if (!endRequested_ || ended_)
                    return;
                changed_.wait(lock, [this] { return !toName_ && !naming_; });
                lock.unlock();
                endRun();
                return;
            }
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

// What is sealed; once the end is asked for, also a batch that could not be
// sealed for lack of memory.
bool NameBatches::takeNextLocked(Batch& batch)
{
    if (!sealed_.empty())
        batch = takeSealedLocked();
    else if (endRequested_ && !openEmptyLocked())
        batch = std::exchange(open_, {});
    else
        return false;
    return true;
}

// Every batch sealed by now, as one: while the disk takes one flush, the
// workers fill the next batches, and one flush then serves them all. So the
// flushes follow the disk's pace, however fast the copies come. Without
// room to join them, they go one at a time.
NameBatches::Batch NameBatches::takeSealedLocked()
{
    Batch batch = std::move(sealed_.front());
    sealed_.pop_front();
    if (!roomToJoinLocked(batch))
        return batch;
    for (; !sealed_.empty(); sealed_.pop_front()) {
        Batch& next = sealed_.front();
        std::move(next.files.begin(), next.files.end(), std::back_inserter(batch.files));
        std::move(next.folders.begin(), next.folders.end(), std::back_inserter(batch.folders));
        batch.bytes += next.bytes;
        batch.descriptors += next.descriptors;
    }
    return batch;
}

// Room for the entries of every sealed batch in this one, made before any
// moves, so that memory that runs out leaves no batch half moved.
bool NameBatches::roomToJoinLocked(Batch& batch) const
{
    std::size_t files = batch.files.size();
    std::size_t folders = batch.folders.size();
    for (const Batch& next : sealed_) {
        files += next.files.size();
        folders += next.folders.size();
    }
    try {
        batch.files.reserve(files);
        batch.folders.reserve(folders);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// From here on nothing that memory can run out in is left unhandled: each
// file is named and told, or discarded and told as failed.
void NameBatches::nameBatch(Batch& batch)
{
    std::vector<FileEnding> endings;
    try {
        endings.resize(batch.files.size());
    } catch (const std::bad_alloc&) {
        discardFiles(batch.files);
        finishFolders(batch.folders);
        return;
    }
    nameFiles(batch.files, batch.flushed, endings);
    removeSources(batch.files, endings);
    tellDone(batch.files, endings);
    finishFolders(batch.folders);
}

// Without room to note how each file ends, none is named: each copy is
// discarded, each moved source kept, and each told as failed.
void NameBatches::discardFiles(std::vector<File>& files)
{
    for (File& file : files) {
        const FailedStep step = file.copy ? file.step : FailedStep::MoveFile;
        file.copy.reset();
        items_.failed(file.ticket, step, std::move(file.path), kNoMemory);
    }
}

// A copy left without its name by a stop is nothing; a moved file whose
// source a stop kept is a copy. Their paths are told, not copied.
void NameBatches::tellDone(std::vector<File>& files, const std::vector<FileEnding>& endings)
{
    for (std::size_t i = 0; i < files.size(); ++i) {
        File& file = files[i];
        const FileEnding& ending = endings[i];
        if (ending.error)
            items_.failed(file.ticket, ending.step, std::move(file.path), ending.error);
        else if (file.copy)
            items_.nothing(file.ticket);
        else if (ending.sourceKept)
            items_.done(file.ticket, ItemOutcome::Copied, std::move(file.path));
        else
            items_.done(file.ticket, file.outcome, std::move(file.path));
    }
}

// New names are given side by side. A replace passes through a hidden
// temporary name for the moment between two calls; one at a time, so that a
// kill can leave one such name at most, which the next run removes. Without
// room to sort them by folder, all take their names one at a time.
void NameBatches::nameFiles(std::vector<File>& files, std::error_code flushed, std::vector<FileEnding>& endings)
{
    // What a stop leaves unnamed keeps its copy, discarded when the batch
    // ends, and is told as nothing.
    const auto name = [&](std::size_t i) {
        File& file = files[i];
        if (discarding())
            return;
        const std::error_code error = flushed ? flushed : failingWithoutMemory([&file] { return file.copy->name(); });
        if (error)
            endings[i] = {file.step, error};
        file.copy.reset();
    };
    try {
        const auto groups = byFolder(files.size(), [&files](std::size_t i) {
            const File& file = files[i];
            return file.copy && !file.copy->replaces() ? static_cast<const void*>(file.copy->folder()) : nullptr;
        });
        pool_.run(groups.size(), [&](std::size_t g) {
            for (std::size_t i : groups[g])
                name(i);
        });
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].copy)
            name(i);
}

// A source goes only once its copy's name is on the disk too. A stop keeps
// the sources that are left. Without room to sort them by folder, all go
// one at a time.
void NameBatches::removeSources(std::vector<File>& files, std::vector<FileEnding>& endings)
{
    const auto waits = [&](std::size_t i) {
        return files[i].movedSource && !files[i].copy && !endings[i].error && !endings[i].sourceTaken;
    };
    bool anySource = false;
    for (std::size_t i = 0; i < files.size(); ++i)
        anySource |= waits(i);
    if (!anySource)
        return;
    const std::error_code flushed = discarding() ? std::error_code{} : fso::flushFilesystem(*destRoot_, settings_);
    const auto remove = [&](std::size_t i) {
        FileEnding& ending = endings[i];
        ending.sourceTaken = true;
        if (discarding()) {
            ending.sourceKept = true;
            return;
        }
        const File& file = files[i];
        const std::error_code error = flushed ? flushed : failingWithoutMemory([&] {
            return fso::removeMovedSource(*file.movedSource, file.copied, settings_);
        });
        if (error) {
            ending.step = FailedStep::MoveFile;
            ending.error = error;
        }
    };
    try {
        const auto groups = byFolder(files.size(), [&](std::size_t i) {
            return waits(i) ? static_cast<const void*>(files[i].movedSource->folder.get()) : nullptr;
        });
        pool_.run(groups.size(), [&](std::size_t g) {
            for (std::size_t i : groups[g])
                remove(i);
        });
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (waits(i))
            remove(i);
    noteSourceFolder(files);
}

// A folder of IN that sources were removed from, for IN's flush at the end;
// its path only for the failure of that flush, and so not needed.
void NameBatches::noteSourceFolder(const std::vector<File>& files)
{
    if (sourceFolder_)
        return;
    for (const File& file : files) {
        if (!file.movedSource)
            continue;
        sourceFolder_ = file.movedSource->folder;
        try {
            sourceFolderPath_ = std::filesystem::path(file.path).parent_path().native();
        } catch (const std::bad_alloc&) {
        }
        return;
    }
}

// Side by side: the attributes of one folder change nothing in another, and
// on a share each folder's take round trips. Without room for the job, one
// at a time.
void NameBatches::finishFolders(std::vector<Folder>& folders)
{
    const auto finish = [&](std::size_t i) {
        Folder& folder = folders[i];
        const std::error_code error = discarding() ? std::error_code{} : failingWithoutMemory([&] {
            return fso::finishFolder(*folder.source, *folder.dest, settings_, folder.sourceTimes);
        });
        if (error)
            items_.failed(folder.ticket, FailedStep::SetFolderAttributes, std::move(folder.destPath), error);
        else if (!folder.toldPath.empty() && !discarding())
            items_.done(folder.ticket, ItemOutcome::FolderAttributesUpdated, std::move(folder.toldPath));
        else
            items_.nothing(folder.ticket);
    };
    ParallelSteps::Step step;
    try {
        step = finish;
    } catch (const std::bad_alloc&) {
        for (std::size_t i = 0; i < folders.size(); ++i)
            finish(i);
        return;
    }
    pool_.run(folders.size(), step);
}

// The last names, and the folders' attributes, reach OUT's disk; the removed
// sources reach IN's, so that a power cut right after "done" does not bring
// them back beside their copies. Their failures wait as codes: the thread
// has no memory to spare for them.
void NameBatches::finalFlushes()
{
    const std::error_code destFlushed = fso::flushFilesystem(*destRoot_, settings_);
    const std::error_code sourceFlushed =
        sourceFolder_ ? fso::flushFilesystem(*sourceFolder_, settings_) : std::error_code{};
    std::lock_guard lock(mutex_);
    destFlushFailed_ = destFlushed;
    sourceFlushFailed_ = sourceFlushed;
}

std::vector<TransferFailure> NameBatches::takeFailures()
{
    std::lock_guard lock(mutex_);
    std::vector<TransferFailure> failures;
    if (destFlushFailed_)
        failures.push_back({FailedStep::FlushToDisk, destPath_, std::exchange(destFlushFailed_, {})});
    if (sourceFlushFailed_) {
        const std::string& path = sourceFolderPath_.empty() ? sourceFolder_->relative() : sourceFolderPath_;
        failures.push_back({FailedStep::FlushToDisk, path, std::exchange(sourceFlushFailed_, {})});
    }
    return failures;
}

} // namespace vantro
