#include "snapshot_run.h"

#include "file_system_object.h"
#include "snapshot_marks.h"
#include "stop_signals.h"

namespace vantro::cli {

namespace fs = std::filesystem;

void chooseSnapshotFolder(Destination& destination, const fs::path& out, const fs::path& in,
                          const std::string& datedName)
{
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(out / datedName, ignored))) {
        destination.writeInto = out / datedName;
        destination.ours = snapshotMarks(out).contains(datedName);
        return;
    }
    destination.unfinished = unfinishedSnapshotOf(in);
    destination.writeInto = out / destination.unfinished;
    destination.takesUp = fs::is_directory(fs::symlink_status(destination.writeInto, ignored));
}

std::error_code makeUnfinishedFolder(const Destination& destination)
{
    if (destination.unfinished.empty() || destination.takesUp)
        return {};
    return fso::createFolderChain(destination.writeInto);
}

std::error_code nameEndedSnapshot(const Destination& destination, const fs::path& out, const std::string& datedName,
                                  bool withFailures)
{
    if (destination.unfinished.empty())
        return destination.ours ? markSnapshot(out, datedName, withFailures) : std::error_code{};
    // Marked first: a run killed between the two leaves a mark without its
    // folder, which marks nothing, and the next run goes on with the folder.
    if (const std::error_code error = markSnapshot(out, datedName, withFailures))
        return error;
    const std::error_code error = nameSnapshot(out, destination.unfinished, datedName);
    if (error)
        unmarkSnapshot(out, datedName);
    return error;
}

std::string takeUpLine(const Destination& destination)
{
    return "再開 " + destination.unfinished + "/ (止まった実行の続き)";
}

namespace {

// How often a waiting run looks whether the lock has been let go of: flock
// has no wait that a signal ends, since the stop signals restart what they
// break in on (SA_RESTART).
constexpr int kLockRetryMs = 200;

Hold tryToHold(FolderLock& lock, const fs::path& folder)
{
    switch (lock.tryToTake(folder)) {
    case LockOutcome::Held: return Hold::Held;
    case LockOutcome::InUse: return Hold::InUse;
    case LockOutcome::Failed: break;
    }
    return Hold::Failed;
}

} // namespace

Hold holdFolder(FolderLock& lock, const fs::path& folder, bool wait, StopSignals& stop,
                const std::function<void()>& waiting)
{
    Hold hold = tryToHold(lock, folder);
    if (hold != Hold::InUse || !wait)
        return hold;
    waiting();
    while ((hold = tryToHold(lock, folder)) == Hold::InUse)
        if (stop.waitForSignal(kLockRetryMs))
            return Hold::Stopped;
    return hold;
}

} // namespace vantro::cli
