#include "run_executor.h"

#include "extraneous_items.h"
#include "parked_folders.h"
#include "path_text.h"
#include "progress_texts.h"
#include "worker_count.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vantro {
namespace {

namespace fs = std::filesystem;

// Whether the run's files need their bytes moved. A move within one
// filesystem only renames, and the kernel renames between folders one at a
// time: workers would merely wait on each other.
bool movesBytes(const RunOptions& options, const fs::path& source, const fs::path& dest)
{
    if (options.mode == MODE_COPY)
        return true;
    return options.mode == MODE_MOVE && !fso::onOneFilesystem(source, dest);
}

int workersFor(const RunOptions& options, const fs::path& source, const fs::path& dest)
{
    return movesBytes(options, source, dest) ? workerCount() : 0;
}

// The bytes of one file as its worker copies it: each chunk of a large file
// goes to the run's count as it is copied, so that the progress moves inside
// it, and the rest once the file is done. Its hook holds one pointer, small
// enough for std::function to keep without an allocation per file.
class ByteCount {
public:
    ByteCount(const fso::ChunkHook& hook, RunResult& result) : hook_(hook), result_(result) {}
    fso::ChunkHook hook()
    {
        return [this](off_t copiedBytes) {
            counted_ += copiedBytes;
            result_.bytesWritten += copiedBytes;
            return hook_(copiedBytes);
        };
    }
    void fileDone(off_t size) { result_.bytesWritten += size - counted_; }

private:
    const fso::ChunkHook& hook_;
    RunResult& result_;
    off_t counted_ = 0;
};

// A file done without its data written (linked, or moved by a rename)
// has its bytes handled all the same.
void countPassed(RunResult& result, const fso::Place& file, bool countsBytes)
{
    fso::FileLook look;
    if (countsBytes && !fso::lookAt(file, look))
        result.bytesPassed += look.size;
}

FailedStep stepOf(const FileStep& step)
{
    if (step.outcome == ItemOutcome::AttributesUpdated)
        return FailedStep::UpdateAttributes;
    return step.outcome == ItemOutcome::Moved || step.outcome == ItemOutcome::MovedReplacing ? FailedStep::MoveFile
                                                                                             : FailedStep::CopyFile;
}

// A copy made without the source's set-uid, set-gid or sticky bit, which
// OUT's filesystem keeps none of, is done, and says so, as cp does.
void noteWhatWasNotKept(const fso::SourceState& copied, const FileStep& step, ItemsInOrder::Ticket ticket,
                        ItemsInOrder& items)
{
    if (copied.specialBitsDropped)
        items.note(ticket, {FailedStep::KeepFileMode, step.path, fso::FsError::SpecialBitsDropped});
}

} // namespace

RunExecutor::RunExecutor(const fs::path& source, const fs::path& destRoot, const RunOptions& options,
                         CancelToken& cancel, RunResult& result, TransferView& view)
    : source_(source), destRoot_(destRoot), options_(options), cancel_(cancel), result_(result), view_(view),
      countsBytes_(options.countBytes),
      items_(result),
      run_(destRoot, view, cancel, result, items_, options, largeFilesOneAtATime(source, destRoot),
           std::max(workersFor(options, source, destRoot), 1)),
      queue_(view, cancel, workersFor(options, source, destRoot), workersPerFolder(destRoot))
{
}

RunExecutor::~RunExecutor() = default;

void RunExecutor::finish()
{
    queue_.finishAll();
    run_.finish();
    if (cancel_.cancelled())
        removeEmptyMadeFolders();
    items_.tellRest();
}

// Deepest first; each goes only where it is empty, which the filesystem
// tells by refusing the others. On a local disk that is done here, so that
// OUT holds no such folder once the run has ended. Where each removal is a
// round trip (a share, FUSE), and the walk may have made dozens of folders
// ahead, the closing process removes them just after the run's end.
void RunExecutor::removeEmptyMadeFolders()
{
    const fso::CopySettings& settings = run_.settings();
    fso::DiscardedCopies* closer = settings.flushEachFile ? settings.discardedCopies : nullptr;
    for (auto made = unfinishedMade_.rbegin(); made != unfinishedMade_.rend(); ++made) {
        if (closer)
            closer->removeEmptyFolder(*made->second.parent, made->second.name);
        else
            ::unlinkat(made->second.parent->fd(), made->second.name.c_str(), AT_REMOVEDIR);
    }
    unfinishedMade_.clear();
    madeOrder_.clear();
}

// A folder's name that the filesystem refuses is told as such, rather than
// as the ENOENT or EINVAL it gives.
std::error_code RunExecutor::makeFolder(const FolderPair& parent, const std::string& name)
{
    const std::error_code error = fso::createSubFolder(*parent.dest, name, run_.settings());
    if ((error == std::errc::no_such_file_or_directory || error == std::errc::invalid_argument)
        && fso::mayBeRefused(name))
        return fso::FsError::NameRefused;
    return error;
}

// Only the levels the walk holds open are kept track of: deeper, a folder
// lets go of its descriptor while its subfolders are walked.
std::error_code RunExecutor::openFolder(const FolderPair& parent, const std::string& name, bool made,
                                        fso::FolderRef& dest)
{
    const std::error_code error = fso::openSubFolder(parent.dest, name, dest);
    if (!error && made && parent.depth < levelsHeldOpen()) {
        madeOrder_[dest.get()] = foldersMade_;
        unfinishedMade_.emplace(foldersMade_++, MadeFolder{parent.dest, name});
    }
    return error;
}

// A destination folder gets its source's attributes once its files are
// done and have their names: last, since every name given in it would move
// its times. At once when it handed none over; otherwise in its turn, and
// after the batch that names them. So a folder waiting for that holds its
// descriptors only while a file of its own is under way. Whether this run
// made it or found it: a re-run thus mends what a killed one left.
void RunExecutor::finishFolder(const FolderPair& folder, bool handedOver)
{
    const ItemsInOrder::Ticket ticket = items_.reserve();
    const auto finish = [this, ticket, folder, handedOver, times = takeTimesBeforeMove(*folder.source)] {
        if (!cancel_.cancelled())
            forgetMadeFolder(folder.dest.get());
        const std::string relative = folder.source->relative();
        run_.finishFolder(ticket, relative.empty() ? destRoot_.native() : childPath(destRoot_.native(), relative),
                          folder.source, folder.dest, handedOver, folder.attributesDiffer ? folder.path : "", times);
    };
    // Far down a deep tree the walk ends thousands of folders in a row, and
    // each finish waiting in turn would hold its two folders open: there it
    // waits for the files before it instead.
    if (handedOver && folder.depth > levelsHeldOpen())
        queue_.finishAll();
    if (handedOver && folder.depth <= levelsHeldOpen())
        queue_.inTurn(finish);
    else
        finish();
}

// Each removal is told in the walk's order, as the walk's own items are.
bool RunExecutor::removeInTheWay(const FolderPair& folder, const std::string& name, bool isFolder)
{
    const ExtraneousItems::Told told{
        [this](ItemOutcome outcome, const std::string& inPath) { items_.done(items_.reserve(), outcome, inPath); },
        [this](const TransferFailure& failure) { items_.failed(items_.reserve(), failure); }};
    return ExtraneousItems(source_, destRoot_, run_.destRoot(), options_, cancel_, false, told)
        .removeInTheWay(folder.dest, name, isFolder);
}

// Its content is done: a stop from now on leaves it as it is.
void RunExecutor::forgetMadeFolder(const fso::OpenFolder* folder)
{
    const auto made = madeOrder_.find(folder);
    if (made == madeOrder_.end())
        return;
    unfinishedMade_.erase(made->second);
    madeOrder_.erase(made);
}

// The work on one decided file, on a worker: the copy, which takes its name
// once its data is on the disk, in a batch with others; a file unchanged
// since the earlier backup becomes a link to its copy there. Only the bytes
// written count: a link writes none.
FileWorkQueue::Work RunExecutor::copyWork(const FileStep& step, ItemsInOrder::Ticket ticket)
{
    DurableRun& run = run_;
    RunResult& result = result_;
    ItemsInOrder& items = items_;
    return [step, ticket, &run, &result, &items, countsBytes = countsBytes_](const fso::ChunkHook& hook) {
        if (step.outcome == ItemOutcome::AttributesUpdated) {
            const std::error_code error = fso::updateAttributes(step.source, step.dest, run.settings());
            if (!error) {
                countPassed(result, step.dest, countsBytes);
                items.done(ticket, step.outcome, step.path);
            }
            return error;
        }
        std::unique_ptr<fso::FinishedCopy> unnamed;
        fso::SourceState copied;
        ByteCount bytes(hook, result);
        const std::error_code error =
            fso::copyFile(step.source, step.dest, bytes.hook(), run.settings(), step.kind, step.replace(), &copied,
                          &unnamed, step.earlier ? &*step.earlier : nullptr);
        if (error)
            return error;
        bytes.fileDone(copied.bytesWritten());
        noteWhatWasNotKept(copied, step, ticket, items);
        if (copied.made != fso::SourceState::Made::Data)
            countPassed(result, step.dest, countsBytes);
        if (copied.made == fso::SourceState::Made::LinkToEarlier)
            items.done(ticket, ItemOutcome::Linked, step.path);
        else if (unnamed)
            run.nameOnceOnDisk({ticket, step.path, stepOf(step), std::move(unnamed), std::nullopt, {}, step.outcome});
        else
            items.done(ticket, step.outcome, step.path);
        return error;
    };
}

// In a move across filesystems the source goes once its copy's name is on
// the disk; within one filesystem the move is a rename.
FileWorkQueue::Work RunExecutor::moveWork(const FileStep& step, ItemsInOrder::Ticket ticket)
{
    DurableRun& run = run_;
    RunResult& result = result_;
    ItemsInOrder& items = items_;
    return [step, ticket, &run, &result, &items, countsBytes = countsBytes_](const fso::ChunkHook& hook) {
        std::unique_ptr<fso::FinishedCopy> unnamed;
        bool sourceLeft = false;
        fso::SourceState copied;
        ByteCount bytes(hook, result);
        const std::error_code error = fso::moveFile(step.source, step.dest, bytes.hook(), run.settings(),
                                                    step.replace(), sourceLeft, copied, &unnamed);
        if (error)
            return error;
        noteWhatWasNotKept(copied, step, ticket, items);
        if (sourceLeft) {
            bytes.fileDone(copied.bytesWritten());
            run.nameOnceOnDisk({ticket, step.path, FailedStep::MoveFile, std::move(unnamed), step.source, copied,
                                step.outcome});
        } else {
            countPassed(result, step.dest, countsBytes);
            items.done(ticket, step.outcome, step.path);
        }
        return error;
    };
}

// A move takes files out of their folder, which gives the folder a new
// modification time: its destination is to have the one from before.
void RunExecutor::keepTimesBeforeMove(const fso::OpenFolder& source)
{
    if (timesBeforeMove_.contains(source.relative()))
        return;
    if (const std::optional<fso::FolderTimes> times = fso::timesOf(source))
        timesBeforeMove_.emplace(source.relative(), *times);
}

std::optional<fso::FolderTimes> RunExecutor::takeTimesBeforeMove(const fso::OpenFolder& source)
{
    const auto found = timesBeforeMove_.find(source.relative());
    if (found == timesBeforeMove_.end())
        return std::nullopt;
    const fso::FolderTimes times = found->second;
    timesBeforeMove_.erase(found);
    return times;
}

// When its work has ended the file is counted down; one abandoned by a
// cancel is neither done nor counted down.
void RunExecutor::writeFile(FileStep step)
{
    const ItemsInOrder::Ticket ticket = items_.reserve();
    const bool moves = step.outcome == ItemOutcome::Moved || step.outcome == ItemOutcome::MovedReplacing;
    if (moves)
        keepTimesBeforeMove(*step.source.folder);
    FileWorkQueue::Work work = moves ? moveWork(step, ticket) : copyWork(step, ticket);
    const void* folder = step.dest.folder.get();
    queue_.handOver(std::move(work), folder, [this, ticket, path = step.path, failed = stepOf(step)](std::error_code error) {
        if (error == fso::FsError::Cancelled) {
            items_.nothing(ticket);
            return;
        }
        if (error)
            items_.failed(ticket, {failed, path, error});
        countDownFile(path, 0);
    });
}

void RunExecutor::tell(ItemOutcome outcome, const std::string& path)
{
    items_.done(items_.reserve(), outcome, path);
}

void RunExecutor::fail(FailedStep step, const std::string& path, std::error_code error)
{
    items_.failed(items_.reserve(), {step, path, error});
}

// Puts the share of files handled on the view. Nothing before the count is
// done.
void RunExecutor::refreshPercent()
{
    if (const std::optional<int> percent = percentOf(result_.remainingFiles, result_.totalFiles))
        view_.percentHandled(*percent);
}

void RunExecutor::countDownFile(const std::string& path, std::int64_t bytesPassed)
{
    --result_.remainingFiles;
    result_.bytesPassed += bytesPassed;
    refreshPercent();
    view_.pathInHand(path);
    view_.processEvents();
}

void RunExecutor::countDown(const std::string& path, std::int64_t bytes)
{
    queue_.inTurn([this, path, bytes] { countDownFile(path, bytes); });
}

void RunExecutor::countDownUnseen(std::int32_t files, std::int64_t bytes)
{
    queue_.inTurn([this, files, bytes] {
        result_.remainingFiles -= files;
        result_.bytesPassed += bytes;
        refreshPercent();
    });
}

void RunExecutor::showPath(const std::string& path)
{
    queue_.inTurn([this, path] { view_.pathInHand(path); });
}

bool RunExecutor::exists(const FolderPair& folder, const std::string& name)
{
    return fso::fileExists({folder.dest, name});
}

bool RunExecutor::oneEntry(const FolderPair& folder, const std::string& a, const std::string& b)
{
    return fso::oneEntry(*folder.dest, a, b);
}

bool RunExecutor::listedAsSpelt(const FolderPair& folder, const std::string& name)
{
    return fso::listedAsSpelt(*folder.dest, name);
}

bool RunExecutor::refusesName(const FolderPair& folder, const std::string& name)
{
    return folder.dest && fso::refusesName(*folder.dest, name);
}

// Everything handed over so far has ended and has its name.
bool RunExecutor::settle()
{
    queue_.finishAll();
    return !cancel_.cancelled() && run_.nameEverythingNow();
}

void RunExecutor::eventPoint()
{
    queue_.eventPoint();
    items_.tellReady();
}

void RunExecutor::finishAll()
{
    queue_.finishAll();
    items_.tellReady();
}

} // namespace vantro
