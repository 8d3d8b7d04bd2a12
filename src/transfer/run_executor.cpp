#include "run_executor.h"

#include "parked_folders.h"
#include "path_text.h"
#include "progress_texts.h"
#include "worker_count.h"

#include <algorithm>
#include <memory>
#include <utility>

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

FailedStep stepOf(const FileStep& step)
{
    return step.outcome == ItemOutcome::Moved || step.outcome == ItemOutcome::MovedReplacing ? FailedStep::MoveFile
                                                                                             : FailedStep::CopyFile;
}

} // namespace

RunExecutor::RunExecutor(const fs::path& source, const fs::path& destRoot, const RunOptions& options,
                         CancelToken& cancel, RunResult& result, TransferView& view)
    : destRoot_(destRoot), cancel_(cancel), result_(result), view_(view),
      items_(result),
      run_(destRoot, view, cancel, result, items_, options, largeFilesOneAtATime(source, destRoot),
           std::max(workersFor(options, source, destRoot), 1)),
      queue_(view, cancel, workersFor(options, source, destRoot))
{
}

RunExecutor::~RunExecutor() = default;

void RunExecutor::finish()
{
    queue_.finishAll();
    run_.finish();
    items_.tellRest();
}

std::error_code RunExecutor::makeFolder(const FolderPair& parent, const std::string& name)
{
    return fso::createSubFolder(*parent.dest, name, run_.settings());
}

std::error_code RunExecutor::openFolder(const FolderPair& parent, const std::string& name, bool, fso::FolderRef& dest)
{
    return fso::openSubFolder(parent.dest, name, dest);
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
        const std::string relative = folder.source->relative();
        run_.finishFolder(ticket, relative.empty() ? destRoot_.native() : childPath(destRoot_.native(), relative),
                          folder.source, folder.dest, handedOver, times);
    };
    // Far down a deep tree the walk ends thousands of folders in a row, and
    // each finish waiting in turn would hold its two folders open: there it
    // waits for the files before it instead.
    if (handedOver && folder.depth > kLevelsHeldOpen)
        queue_.finishAll();
    if (handedOver && folder.depth <= kLevelsHeldOpen)
        queue_.inTurn(finish);
    else
        finish();
}

// The work on one decided file, on a worker: the copy, which takes its name
// once its data is on the disk, in a batch with others; a file unchanged
// since the earlier backup becomes a link to its copy there.
FileWorkQueue::Work RunExecutor::copyWork(const FileStep& step, ItemsInOrder::Ticket ticket)
{
    DurableRun& run = run_;
    RunResult& result = result_;
    ItemsInOrder& items = items_;
    return [step, ticket, &run, &result, &items](const fso::ChunkHook& hook) {
        if (step.earlier) {
            bool linked = false;
            if (const std::error_code error = fso::linkToEarlierCopy(step.source, *step.earlier, step.dest, linked))
                return error;
            if (linked) {
                items.done(ticket, ItemOutcome::Linked, step.path);
                return std::error_code{};
            }
        }
        std::unique_ptr<fso::FinishedCopy> unnamed;
        fso::SourceState copied;
        ByteCount bytes(hook, result);
        const std::error_code error = fso::copyFile(step.source, step.dest, bytes.hook(), run.settings(), step.kind,
                                                    step.replace(), &copied, &unnamed);
        if (error)
            return error;
        bytes.fileDone(copied.size);
        if (unnamed)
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
    return [step, ticket, &run, &result, &items](const fso::ChunkHook& hook) {
        std::unique_ptr<fso::FinishedCopy> unnamed;
        bool sourceLeft = false;
        fso::SourceState copied;
        ByteCount bytes(hook, result);
        const std::error_code error = fso::moveFile(step.source, step.dest, bytes.hook(), run.settings(),
                                                    step.replace(), sourceLeft, copied, &unnamed);
        if (error)
            return error;
        if (sourceLeft) {
            bytes.fileDone(copied.size);
            run.nameOnceOnDisk({ticket, step.path, FailedStep::MoveFile, std::move(unnamed), step.source, copied,
                                step.outcome});
        } else {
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
        countDownFile(path);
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

void RunExecutor::countDownFile(const std::string& path)
{
    --result_.remainingFiles;
    refreshPercent();
    view_.pathInHand(path);
    view_.processEvents();
}

void RunExecutor::countDown(const std::string& path)
{
    queue_.inTurn([this, path] { countDownFile(path); });
}

void RunExecutor::countDownUnseen(std::int32_t files)
{
    queue_.inTurn([this, files] {
        result_.remainingFiles -= files;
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
