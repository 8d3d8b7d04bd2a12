#pragma once

#include "file_system_object.h"
#include "folder_turns.h"
#include "name_batches.h"
#include "run_types.h"
#include "transfer_view.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace vantro {

// What a run needs for its writes to reach the disk before a name is given,
// anything is destroyed or the run says done: the settings, the hard-link
// table and the closer of discarded copies that its copies share, and the
// batches in which its copies take their names after a flush (see
// NameBatches). Lives on the walk's thread; the batches are named beside it,
// while events go on and the next files are copied.
class DurableRun {
public:
    // The options say how the copies are written. With largeFilesOneAtATime,
    // the workers copy one large file at a time
    // unless the first ones show that more at once deliver more.
    // threads: how many threads name and remove the files of a batch.
    // Its failures go to the run's list, and the files it names are counted
    // there as done; a cancel stops its waits.
    DurableRun(const std::filesystem::path& destRoot, TransferView& view, const CancelToken& cancel,
               RunResult& result, ItemsInOrder& items, const RunOptions& options, bool largeFilesOneAtATime = false,
               int threads = 1);
    ~DurableRun();
    DurableRun(const DurableRun&) = delete;
    DurableRun& operator=(const DurableRun&) = delete;

    const fso::CopySettings& settings() const { return settings_; }

    const fso::FolderRef& destRoot() const { return destRoot_; }
    const std::string& destRootPath() const { return destPath_.native(); }
    std::error_code destRootError() const { return destRootError_; }
    // Whether the folder is OUT's own, reached by another path.
    bool isDestinationRoot(const fso::OpenFolder& folder) const;

    // From the worker that ended a file: its copy takes its name, and a
    // moved file's source goes, once the data is on the disk.
    void nameOnceOnDisk(NameBatches::File file);

    // A destination folder is done: it gets its source's attributes with a
    // batch, after the names of its files, where it handed files over
    // (afterNames), at once otherwise. Where toldPath is given (a mirror's folder whose attributes
    // differed), the folder is told as updated under it. The source's times
    // are those from before a move emptied it, where given.
    void finishFolder(ItemsInOrder::Ticket ticket, const std::string& destPath, const fso::FolderRef& source,
                      const fso::FolderRef& dest, bool afterNames, const std::string& toldPath = {},
                      const std::optional<fso::FolderTimes>& sourceTimes = std::nullopt);

    // Gives every copy handed over so far its name, letting events through
    // meanwhile; for a decision that has to see them. False after a cancel.
    bool nameEverythingNow();

    // Before the final message: every copy named, and everything the run
    // wrote flushed to OUT's disk (and IN's, where sources were removed).
    // After a cancel, no more names are given: what waits for one is
    // discarded, and nothing of the run goes on behind it.
    void finish();

private:
    void recordFailures();

    TransferView& view_;
    const CancelToken& cancel_;
    FailureLog& failures_;
    ItemsInOrder& items_;
    std::filesystem::path destPath_;
    fso::FolderRef destRoot_;
    std::error_code destRootError_;
    std::optional<fso::FolderIdentity> destRootIdentity_;
    std::unique_ptr<fso::HardLinks> hardLinks_;  // outlives the batches, whose first copies settle in it
    fso::DiscardedCopies discardedCopies_;  // outlives every copy of the run, the batches' among them
    fso::FolderTurns folderTurns_;          // and so do these
    const fso::DiskStepObserver diskSteps_;
    fso::CopySettings settings_;
    LargeFileGate largeFileGate_;
    std::unique_ptr<NameBatches> batches_;
    bool finished_ = false;  // finish() saw every batch named
};

// How many descriptors the copies and folders of one batch may hold open
// while they wait for their names; up to three batches are under way at once.
std::size_t batchDescriptors();

// Lets a run hold open a folder for every level of a deep tree, on both
// sides: the process's soft limit of open files goes up to its hard limit.
void raiseOpenFolderLimit();

} // namespace vantro
