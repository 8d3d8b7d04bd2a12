#pragma once

// The dated folders that runs leave directly in OUT (yyyyMMdd or
// yyyyMMddHHmmss): which of them exist, which one came before this run, and
// the removal of the oldest.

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

// The newest dated folder of out that comes before thisRun (a dated name) in
// that order; never thisRun itself. Nothing when there is none or out cannot
// be listed.
std::optional<std::string> previousSnapshot(const std::filesystem::path& out, std::string_view thisRun);

// Of dated folders oldest first, those that --keep removes: all but the
// newest `keep`, and never thisRun.
std::vector<std::string> beyondNewest(const std::vector<std::string>& names, int keep, std::string_view thisRun);

using SnapshotRemoved = std::function<void(const std::string& name)>;
using SnapshotRemovalFailed = std::function<void(const std::string& path, std::error_code error)>;

// Removes the dated folders of out older than its newest `keep` (keep >= 1),
// oldest first; thisRun stays whatever its place. removed(name) follows each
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
