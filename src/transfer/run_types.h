#pragma once

// What one run is asked to do, how it is stopped, and what it has done. Each
// run has its own; nothing of a run outlives it in the program.

#include "disk_steps.h"
#include "failure_log.h"
#include "run_notes.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantro {

// The index of the mode list is the mode; any other value creates folders only.
enum TransferMode : std::int32_t {
    MODE_COPY = 0,
    MODE_MOVE = 1,
    MODE_FOLDERS_ONLY = 2,
};

// Who answers for what exists at the destination.
enum class ExistingPolicy {
    Ask,    // the view asks each question
    Skip,   // existing folders are entered; their existing files are left alone
    All,    // "すべて上書き" for folders and files
    Newer,  // existing folders are entered; a file is replaced when its source is newer
    // A mirror, copies only: existing folders are entered; a file is replaced
    // where its size or modification time differs, and a file or folder that
    // differs only in its attributes gets its source's, without its data.
    Changed,
};

struct RunOptions {
    TransferMode mode = MODE_COPY;
    ExistingPolicy existing = ExistingPolicy::Ask;
    bool verifyCopies = false;  // each copy is read back from the disk and compared
    bool countFirst = true;     // count the files first, for the percent figure
    bool countBytes = false;    // and their bytes, for the time left
    std::vector<std::string> excluded = {};  // patterns of items left out (see Exclusions)
    // An earlier backup of IN: a file unchanged since then becomes a hard
    // link to its copy there. Empty: every file is copied.
    std::filesystem::path linkFrom = {};
    // What IN no longer holds goes from OUT once the run's copies are on the
    // disk (copies only): files, links and folders, excluded names kept.
    bool removeExtraneous = false;
    // A file the run writes itself, such as its log: where it lies in IN, it
    // stays there, neither copied nor moved.
    std::filesystem::path ownFile = {};
    // Off: plain data, permission bits and file times only (see
    // fso::CopySettings), for measuring what the rest costs.
    bool keepAttributes = true;
    // For tests and tools: told of each step of the run that makes data
    // durable or destroys a name (see fso::DiskStep).
    fso::DiskStepObserver diskSteps = {};
};

// A request to stop, from any thread: a button, a close request, a signal.
// The run looks at it at its event points, and sets it itself when a
// question is answered with cancel.
class CancelToken {
public:
    void cancel() { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return flag_.load(std::memory_order_relaxed); }
    explicit operator bool() const { return cancelled(); }

private:
    std::atomic<bool> flag_{false};
};

// What became of one item of IN.
enum class ItemOutcome {
    FolderCreated,   // its destination folder was made
    FolderEntered,   // its destination folder was there, and was entered
    Copied,          // a new copy has its name
    Replaced,        // a copy has taken the place of the file that was there
    Moved,           // moved to where nothing was
    MovedReplacing,  // moved over the file that was there
    Linked,          // made a hard link to the same file in an earlier backup
    Skipped,         // left alone: it existed, or its folder was answered no
    AttributesUpdated,  // an existing copy took its source's attributes, not its data
    FolderAttributesUpdated,  // an existing folder did, once its content was done
    // Removed from OUT, which IN no longer holds; its path is the one it
    // would have in IN.
    Removed,
    FolderRemoved,
};

// Hears of each item as it is done: a file once its copy has its name (and,
// in a move, its source is gone), a folder once made or entered; in the
// order of the walk, from the run's thread.
class RunJournal {
public:
    virtual ~RunJournal() = default;
    virtual void itemDone(ItemOutcome outcome, const std::string& sourcePath) = 0;
};

// What a run has done. The counts may be read from any thread while it
// goes on; the failures once it has ended.
struct RunResult {
    std::atomic<std::int32_t> totalFiles{0};      // files counted before the transfer began
    std::atomic<std::int32_t> remainingFiles{0};  // counted files not yet handled
    std::atomic<std::int64_t> totalBytes{0};      // their bytes, where they were counted
    // Of those bytes, the ones of files handled without their data written
    // (skipped, linked, moved by a rename, not entered), where bytes are
    // counted; with bytesWritten, the bytes handled so far.
    std::atomic<std::int64_t> bytesPassed{0};
    FailureLog failures;                          // every step that could not be done
    fso::RunNotes notes;                          // what the log tells once at the end

    // Files by what became of them, and the bytes of data written.
    std::atomic<std::int64_t> copiedFiles{0};  // copied to where nothing was (in a move: its source kept by a stop)
    std::atomic<std::int64_t> movedFiles{0};   // moved to where nothing was
    std::atomic<std::int64_t> replacedFiles{0};
    std::atomic<std::int64_t> linkedFiles{0};
    std::atomic<std::int64_t> skippedFiles{0};
    std::atomic<std::int64_t> attributeUpdates{0};  // files and folders
    std::atomic<std::int64_t> removedItems{0};      // files, links and folders
    std::atomic<std::int64_t> bytesWritten{0};
    RunJournal* journal = nullptr;  // set before the run starts; none: only counted

    void noteDone(ItemOutcome outcome, const std::string& sourcePath)
    {
        switch (outcome) {
        case ItemOutcome::FolderCreated:
        case ItemOutcome::FolderEntered: break;
        case ItemOutcome::Copied: ++copiedFiles; break;
        case ItemOutcome::Moved: ++movedFiles; break;
        case ItemOutcome::Replaced:
        case ItemOutcome::MovedReplacing: ++replacedFiles; break;
        case ItemOutcome::Linked: ++linkedFiles; break;
        case ItemOutcome::Skipped: ++skippedFiles; break;
        case ItemOutcome::AttributesUpdated:
        case ItemOutcome::FolderAttributesUpdated: ++attributeUpdates; break;
        case ItemOutcome::Removed:
        case ItemOutcome::FolderRemoved: ++removedItems; break;
        }
        if (journal)
            journal->itemDone(outcome, sourcePath);
    }
};

} // namespace vantro
