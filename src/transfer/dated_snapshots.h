#pragma once

// The dated folders that runs leave directly in OUT (yyyyMMdd or
// yyyyMMddHHmmss): which of them exist, which of them runs of this program
// made, which one came before this run, and the removal of the oldest.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantro {

// Exactly 8 digits that are a valid date (yyyyMMdd), or exactly 14 digits
// that are a valid date and time (yyyyMMddHHmmss).
bool isDatedFolderName(std::string_view name);

// The dated folders directly in out, oldest first by the moment each name
// stands for (an 8-digit name is that day at 00:00:00; equal moments in name
// order). Real folders only: a link or a file with a dated name is none.
std::vector<std::string> datedFoldersIn(const std::filesystem::path& out, std::error_code& error);

// A dated folder that a run of this program named, and whether that run
// had failures (snapshot_marks.h).
struct MadeSnapshot {
    std::string name;
    bool withFailures = false;
    bool operator==(const MadeSnapshot&) const = default;
};

// The dated folders of out that runs of this program named, oldest first.
std::vector<MadeSnapshot> snapshotsIn(const std::filesystem::path& out, std::error_code& error);

// The snapshot that --link-previous links to: the newest of ours that comes
// before thisRun (a dated name), never thisRun itself. Where out holds none
// of ours yet, as from a version that marked none, its newest dated folder
// before thisRun. Nothing when there is none or out cannot be listed.
std::optional<std::string> previousSnapshot(const std::filesystem::path& out, std::string_view thisRun);

// Of our snapshots oldest first, those that --keep removes after thisRun has
// ended: all but the newest `keep`, thisRun counted among them (also when it
// is not named yet, as in a dry run) and never removed. The newest snapshot
// whose run had no failures stays too, so that a run of failures every night
// cannot leave nothing whole. A name later than now (14 digits) is neither
// counted nor removed: a clock that was wrong once must not take a place for
// ever.
std::vector<std::string> snapshotsToRemove(const std::vector<MadeSnapshot>& snapshots, int keep,
                                           std::string_view thisRun, std::string_view now);

// The local time as a 14-digit dated name.
std::string nowAsDatedName();

using SnapshotRemoved = std::function<void(const std::string& name)>;
using SnapshotRemovalFailed = std::function<void(const std::string& path, std::error_code error)>;

// Removes the snapshots of out that snapshotsToRemove names (keep >= 1),
// oldest first, each with its mark. One that another run holds
// (folder_lock.h) is not touched: that is a failure of EBUSY. removed(name) follows each
// folder that is wholly gone. failed(path, error) names what could not be
// removed; the folder holding it stays, partly emptied, and the next one is
// taken. Nothing outside out is read or changed: no link is followed, and
// no other mounted filesystem is entered.
void pruneSnapshots(const std::filesystem::path& out, int keep, std::string_view thisRun,
                    const SnapshotRemoved& removed, const SnapshotRemovalFailed& failed);

// Test seam: runs before each folder inside a snapshot is opened for its
// removal, given its path from out.
void setSnapshotRemovalHookForTesting(std::function<void(const std::string& relative)> hook);

} // namespace vantro
