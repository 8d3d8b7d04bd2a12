#pragma once

#include "failure_log.h"
#include "file_system_object.h"
#include "items_in_order.h"
#include "parallel_steps.h"
#include "run_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vantro {

// Gives a run's finished copies their names in batches, on threads of its
// own, while the workers go on copying. For each batch, in order:
//   1. one flush of OUT's filesystem puts the data of all its copies on the
//      disk (and hands it to the disk in one go, not one request per file);
//   2. the copies take their names, so that no name ever stands on data that
//      a power cut could still take away;
//   3. where a move left sources behind, a second flush puts those names on
//      the disk, and then the sources go, from several threads;
//   4. the folders that were done by then get their source's attributes,
//      after their last name, which would otherwise move their times.
// When the run ends, OUT's filesystem is flushed once more, and IN's too
// where sources were removed, before anything says done. Each file and
// folder is told, in its turn, once it has its name (and its source is gone);
// what a stop discards is told as nothing. Memory that runs out fails the
// files it reaches, each discarded and told so, or named and told: never one
// without the other.
class NameBatches {
public:
    // A copy that waits for its name; or, without one (it was named at
    // once), only a moved source that waits for its copy to be on disk.
    struct File {
        ItemsInOrder::Ticket ticket = 0;
        std::string path;  // the source, for the failure list
        FailedStep step = FailedStep::CopyFile;
        std::unique_ptr<fso::FinishedCopy> copy;
        std::optional<fso::Place> movedSource;
        fso::SourceState copied;
        ItemOutcome outcome = ItemOutcome::Copied;  // what it is once named (and its source gone)
    };
    // A destination folder whose content is done.
    struct Folder {
        ItemsInOrder::Ticket ticket = 0;
        std::string destPath;
        fso::FolderRef source;
        fso::FolderRef dest;
        std::string toldPath = {};  // a mirror's folder whose attributes are told as updated: its source's path
        std::optional<fso::FolderTimes> sourceTimes;  // from before a move emptied the source
    };

    // settings: the run's, which outlive this. threads: how many name and
    // remove at once. maxDescriptors: how many descriptors the entries of one
    // batch may hold open; a batch is full then, or with 64 MB of data.
    NameBatches(fso::FolderRef destRoot, std::string destPath, const fso::CopySettings& settings, int threads,
                std::size_t maxDescriptors, ItemsInOrder& items);
    // Names everything that was handed over and makes the final flushes,
    // unless the rest was discarded.
    ~NameBatches();
    NameBatches(const NameBatches&) = delete;
    NameBatches& operator=(const NameBatches&) = delete;

    // From any thread. Waits while three full batches' descriptors are held.
    // Throws bad_alloc where the file finds no room: its copy is discarded.
    void add(File file);
    // From the walk, in the order folders are done. Never waits: the walk
    // waits with waitForRoom, letting events through.
    void add(Folder folder);
    // Blocks while three full batches' descriptors are held, at most for the
    // given time. True when there is room again.
    bool waitForRoom(std::chrono::milliseconds limit);

    // Hands over what the open batch holds, also when it is not full.
    // Throws bad_alloc where it cannot, the batch left open.
    void sealOpenBatch();
    // Asks for the end: everything named, the final flushes made, unless
    // the run was cancelled (finalFlushes false): the kernel then writes the
    // rest back by itself, and nobody waits for a slow stick to take it.
    void requestEnd(bool finalFlushes = true);
    // Blocks until every batch handed over has been done (and, after
    // requestEnd, the final flushes too), at most for the given time. True
    // when they have.
    bool waitIdle(std::chrono::milliseconds limit);

    // The final flushes that could not be done.
    std::vector<TransferFailure> takeFailures();

    // A stop: no more names are given, from the next file on, and what waits
    // for one is discarded; no final flush. A batch whose flush is under way
    // ends with it.
    void discardRest();

private:
    struct Batch {
        std::vector<File> files;
        std::vector<Folder> folders;
        off_t bytes = 0;
        std::size_t descriptors = 0;
        std::unordered_set<const void*> heldFolders;  // the folders its files hold open
        std::error_code flushed;  // how the flush of its data went
    };
    // How one file of a batch ended; threads set entries side by side.
    struct FileEnding {
        FailedStep step = FailedStep::CopyFile;
        std::error_code error;     // what failed it; none: named, its source gone
        bool sourceKept = false;   // a stop kept its moved source
        bool sourceTaken = false;  // its moved source was seen to: removed, kept or failed
    };

    bool roomLocked() const;
    bool fullLocked() const;
    bool openEmptyLocked() const;
    void holdLocked(File& file);
    bool takeNextLocked(Batch& batch);
    Batch takeSealedLocked();
    bool roomToJoinLocked(Batch& batch) const;
    void sealLocked();
    bool sealedInTimeLocked();
    void run(bool ownThread);
    void handToNamer(Batch batch);
    void namerLoop();
    void nameAndRelease(Batch& batch);
    void endRun();
    std::error_code flushData(const std::vector<File>& files);
    void nameBatch(Batch& batch);
    void discardFiles(std::vector<File>& files);
    void nameFiles(std::vector<File>& files, std::error_code flushed, std::vector<FileEnding>& endings);
    void removeSources(std::vector<File>& files, std::vector<FileEnding>& endings);
    void noteSourceFolder(const std::vector<File>& files);
    void tellDone(std::vector<File>& files, const std::vector<FileEnding>& endings);
    void finishFolders(std::vector<Folder>& folders);
    bool discarding() const { return discarding_.load(std::memory_order_relaxed); }
    void finalFlushes();

    const fso::FolderRef destRoot_;
    const std::string destPath_;
    const fso::CopySettings& settings_;
    const std::size_t maxDescriptors_;
    // Any folder of IN that a source was removed from, for IN's flush; the
    // thread's own.
    fso::FolderRef sourceFolder_;
    std::string sourceFolderPath_;

    std::mutex mutex_;
    std::mutex inlineRun_;
    std::condition_variable changed_;
    Batch open_;
    std::deque<Batch> sealed_;
    std::size_t held_ = 0;  // descriptors of the batches not yet named
    int inFlight_ = 0;  // batches taken and not yet named; the final flushes

    bool endRequested_ = false;
    bool finalFlushesWanted_ = true;
    bool ended_ = false;
    std::error_code destFlushFailed_;    // the final flushes' failures; guarded by mutex_
    std::error_code sourceFlushFailed_;
    ItemsInOrder& items_;
    std::atomic<bool> discarding_{false};
    ParallelSteps pool_;  // names and removes a batch's files, a folder to each thread
    std::condition_variable namerWake_;
    std::optional<Batch> toName_;  // flushed, for the naming thread; guarded by mutex_
    bool naming_ = false;          // the naming thread names a batch; guarded by mutex_
    bool namerStopping_ = false;   // guarded by mutex_
    std::thread thread_;  // flushes
    std::thread namer_;   // names what was flushed
};

} // namespace vantro
