#pragma once

// Where a run of the command line writes, and what it holds there while it
// runs. A dated run writes into a hidden folder of OUT's and gives it its
// dated name only once it has ended, so that a snapshot is whole or not
// there: a run that was stopped or killed leaves its hidden folder, which
// the next run from the same IN goes on with.

#include "folder_lock.h"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace vantro::cli {

class StopSignals;

struct Destination {
    std::filesystem::path writeInto;  // the folder the transfer writes into
    std::string unfinished;           // the hidden folder of a dated run, relative to OUT; empty: none
    bool takesUp = false;             // unfinished holds what a run that did not end left
    bool ours = false;                // the existing dated folder written into is a snapshot of ours
    FolderLock outLock;
    FolderLock datedLock;             // the existing dated folder written into
    bool named = false;               // the dated run ended and its snapshot has its name: --keep goes on
};

// Where a dated run into out from in writes, nothing made yet: into the
// dated folder where it is there already (a second run on one day), into
// the hidden folder otherwise.
void chooseSnapshotFolder(Destination& destination, const std::filesystem::path& out,
                          const std::filesystem::path& in, const std::string& datedName);

// Makes the hidden folder where it is not there yet.
std::error_code makeUnfinishedFolder(const Destination& destination);

// After a run that ended: its mark, then its dated name. A run that wrote
// into an existing dated folder only renews the mark of one of ours.
std::error_code nameEndedSnapshot(const Destination& destination, const std::filesystem::path& out,
                                  const std::string& datedName, bool withFailures);

// The line that tells that a run goes on with a hidden folder.
std::string takeUpLine(const Destination& destination);

enum class Hold { Held, InUse, Failed, Stopped };

// Takes the lock of folder, once or, with wait, until the run that holds it
// lets go; a stop signal ends the wait. waiting() is called once, when the
// lock is found taken and the run waits.
Hold holdFolder(FolderLock& lock, const std::filesystem::path& folder, bool wait, StopSignals& stop,
                const std::function<void()>& waiting);

} // namespace vantro::cli
