#include "dated_snapshots.h"

#include "file_handle.h"
#include "file_system_object.h"
#include "folder_lock.h"
#include "snapshot_marks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vantro {
namespace {

namespace fs = std::filesystem;
using fso::FolderRef;

// --- names -------------------------------------------------------------------

bool allDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int numberAt(std::string_view digits, std::size_t at, std::size_t length)
{
    int value = 0;
    for (char c : digits.substr(at, length))
        value = value * 10 + (c - '0');
    return value;
}

bool isLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// yyyyMMdd. There is no year 0: a date folder never gets one.
bool isValidDate(std::string_view digits)
{
    const int year = numberAt(digits, 0, 4), month = numberAt(digits, 4, 2), day = numberAt(digits, 6, 2);
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

// HHmmss.
bool isValidTime(std::string_view digits)
{
    return numberAt(digits, 0, 2) <= 23 && numberAt(digits, 2, 2) <= 59 && numberAt(digits, 4, 2) <= 59;
}

// The moment a dated name stands for, as 14 digits that sort as time does.
std::string momentOf(const std::string& name)
{
    return name.size() == 8 ? name + "000000" : name;
}

bool comesBefore(const std::string& a, const std::string& b)
{
    return std::forward_as_tuple(momentOf(a), a) < std::forward_as_tuple(momentOf(b), b);
}

std::error_code listDatedFolders(const fso::OpenFolder& out, std::vector<std::string>& names)
{
    fso::FolderListing listing;
    const std::error_code error = fso::listFolder(out, listing);
    names.clear();
    std::copy_if(listing.subFolderNames.begin(), listing.subFolderNames.end(), std::back_inserter(names),
                 [](const std::string& name) { return isDatedFolderName(name); });
    std::sort(names.begin(), names.end(), comesBefore);
    return error;
}

// --- removal -----------------------------------------------------------------

std::error_code lastError()
{
    return {errno, std::system_category()};
}

using fso::Mount;
using fso::mountOf;

// Levels of a removal that keep their folders open all the time; deeper
// ones let go of theirs while a subfolder is emptied and take it back
// through "..", so that a tree of any depth fits within the descriptor
// limit.
constexpr std::size_t kLevelsHeldOpen = 32;

// Test seam: runs before each folder inside a snapshot is opened.
std::function<void(const std::string& relative)>& beforeOpeningHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Empties and removes one dated folder of OUT, depth first, without
// recursion. A folder's mode is raised only where it stands in the way, and
// never OUT's: a copied folder of mode 0555 cannot lose its entries
// otherwise, unless the process overrides permissions.
class SnapshotRemoval {
public:
    SnapshotRemoval(const fs::path& outPath, FolderRef out, Mount outMount, const SnapshotRemovalFailed& failed)
        : outPath_(outPath), out_(std::move(out)), outMount_(outMount), failed_(failed)
    {
    }

    // True when the folder and everything in it are gone.
    bool remove(const std::string& name);

private:
    // One folder on the way down, and what is left to remove in it.
    struct Level {
        FolderRef folder;  // empty while parked
        std::optional<fso::ParkedFolder> parked;
        std::string relative;  // from OUT
        std::vector<std::string> subFolders;
        std::size_t next = 0;
        bool keeps = false;  // something in it stays
    };

    bool enterSnapshot(const std::string& name, std::vector<Level>& levels);
    Level enter(FolderRef folder);
    void descend(std::vector<Level>& levels);
    bool climb(std::vector<Level>& levels);
    std::error_code openForRemoval(const FolderRef& parent, const std::string& name, FolderRef& sub);
    void removeFile(Level& level, const std::string& name);
    bool removeEntry(Level& level, const std::string& name, int flags);
    void fail(const std::string& relative, std::error_code error);

    const fs::path& outPath_;
    FolderRef out_;
    Mount outMount_;
    const SnapshotRemovalFailed& failed_;
};

std::string childRelative(const std::string& relative, const std::string& name)
{
    return relative + '/' + name;
}

void SnapshotRemoval::fail(const std::string& relative, std::error_code error)
{
    failed_((outPath_ / relative).native(), error);
}

// Gives the owner full access to the folder, once; false when it had it
// already or cannot get it.
bool grantOwnerAccess(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU)
        return false;
    return ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

bool isRefusal(int error)
{
    return error == EACCES || error == EPERM;
}

bool SnapshotRemoval::remove(const std::string& name)
{
    std::vector<Level> levels;
    if (!enterSnapshot(name, levels))
        return false;
    for (;;) {
        Level& top = levels.back();
        if (top.next < top.subFolders.size())
            descend(levels);
        else if (levels.size() == 1)
            break;
        else if (!climb(levels))
            return false;
    }
    const bool keeps = levels.back().keeps;
    levels.clear();
    if (keeps)
        return false;
    if (::unlinkat(out_->fd(), name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    fail(name, lastError());
    return false;
}

// A filesystem mounted on the dated folder itself is not OUT's to empty, nor
// is a folder that another run writes into.
bool SnapshotRemoval::enterSnapshot(const std::string& name, std::vector<Level>& levels)
{
    FolderRef folder;
    std::error_code error = openForRemoval(out_, name, folder);
    // Held until the folder is emptied: no run starts writing into it meanwhile.
    if (!error && !lockOpenFolder(folder->fd()))
        error = std::make_error_code(std::errc::device_or_resource_busy);
    if (error) {
        fail(name, error);
        return false;
    }
    levels.push_back(enter(std::move(folder)));
    return true;
}

// Removes the folder's files and links and lists its subfolders.
SnapshotRemoval::Level SnapshotRemoval::enter(FolderRef folder)
{
    Level level{folder, std::nullopt, folder->relative(), {}, 0, false};
    fso::FolderListing listing;
    if (const std::error_code error = fso::listFolder(*folder, listing)) {
        fail(level.relative, error);
        level.keeps = true;
    }
    level.subFolders = std::move(listing.subFolderNames);
    for (const fso::FileEntry& file : listing.files)
        removeFile(level, file.name);
    return level;
}

// A file that has become a folder since the listing is emptied as one.
void SnapshotRemoval::removeFile(Level& level, const std::string& name)
{
    if (::unlinkat(level.folder->fd(), name.c_str(), 0) == 0)
        return;
    if (errno == EISDIR) {
        level.subFolders.push_back(name);
        return;
    }
    removeEntry(level, name, 0);
}

// Removes a name of the folder, raising the folder's mode where that is what
// stands in the way.
bool SnapshotRemoval::removeEntry(Level& level, const std::string& name, int flags)
{
    const int fd = level.folder->fd();
    if (::unlinkat(fd, name.c_str(), flags) == 0
        || (isRefusal(errno) && grantOwnerAccess(fd) && ::unlinkat(fd, name.c_str(), flags) == 0))
        return true;
    fail(childRelative(level.relative, name), lastError());
    level.keeps = true;
    return false;
}

// Gives the owner access to a folder it cannot open, through a descriptor
// that reaches that very folder and nothing a link points to.
bool grantAccessToOpen(int parent, const std::string& name, const Mount& mount)
{
    const FileHandle path(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!path.valid() || ::fstat(path.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IRWXU) == S_IRWXU
        || mountOf(path.get()) != mount)
        return false;
    return ::chmod(("/proc/self/fd/" + std::to_string(path.get())).c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Opens a folder to be emptied; another filesystem mounted there is refused.
std::error_code SnapshotRemoval::openForRemoval(const FolderRef& parent, const std::string& name, FolderRef& sub)
{
    std::error_code error = fso::openSubFolder(parent, name, sub);
    if (error == std::errc::permission_denied && grantAccessToOpen(parent->fd(), name, outMount_))
        error = fso::openSubFolder(parent, name, sub);
    if (!error && mountOf(sub->fd()) != outMount_)
        error = std::make_error_code(std::errc::cross_device_link);
    return error;
}

// Goes into the next subfolder of the deepest level. One that is a link or
// a file by now is removed as what it is; another filesystem mounted there
// is left alone.
void SnapshotRemoval::descend(std::vector<Level>& levels)
{
    Level& level = levels.back();
    const std::string name = level.subFolders[level.next++];
    if (beforeOpeningHook())
        beforeOpeningHook()(childRelative(level.relative, name));
    FolderRef sub;
    const std::error_code error = openForRemoval(level.folder, name, sub);
    if (error == fso::FsError::NotAFolder) {
        removeEntry(level, name, 0);
        return;
    }
    if (error) {
        fail(childRelative(level.relative, name), error);
        level.keeps = true;
        return;
    }
    Level child = enter(std::move(sub));
    if (levels.size() >= kLevelsHeldOpen)
        level.parked = fso::park(level.folder);
    levels.push_back(std::move(child));
}

// Leaves the deepest level, which is done, and removes its folder unless
// something stays in it. False when its parent, let go of on the way down,
// is no longer where it was: nothing more of the snapshot is touched then.
bool SnapshotRemoval::climb(std::vector<Level>& levels)
{
    Level child = std::move(levels.back());
    levels.pop_back();
    Level& parent = levels.back();
    if (parent.parked) {
        if (const std::error_code error = fso::unparkFromChild(*child.folder, *parent.parked, parent.folder)) {
            fail(parent.parked->relative, error);
            return false;
        }
        parent.parked.reset();
    }
    child.folder.reset();
    const std::string name = child.relative.substr(parent.relative.size() + 1);
    if (child.keeps || !removeEntry(parent, name, AT_REMOVEDIR))
        parent.keeps = true;
    return true;
}

// A snapshot removed by hand leaves its mark, which must not make a folder
// of that name that the user makes later one of ours.
void forgetMarksOfGoneSnapshots(const fs::path& out, const std::vector<MadeSnapshot>& made)
{
    for (const auto& mark : snapshotMarks(out))
        if (std::none_of(made.begin(), made.end(), [&](const MadeSnapshot& one) { return one.name == mark.first; }))
            unmarkSnapshot(out, mark.first);
}

} // namespace

bool isDatedFolderName(std::string_view name)
{
    if (!allDigits(name))
        return false;
    if (name.size() == 8)
        return isValidDate(name);
    return name.size() == 14 && isValidDate(name.substr(0, 8)) && isValidTime(name.substr(8));
}

std::vector<std::string> datedFoldersIn(const fs::path& out, std::error_code& error)
{
    std::vector<std::string> names;
    FolderRef folder;
    error = fso::openRootFolder(out, folder);
    if (!error)
        error = listDatedFolders(*folder, names);
    return names;
}

std::vector<MadeSnapshot> snapshotsIn(const fs::path& out, std::error_code& error)
{
    const std::map<std::string, bool> marks = snapshotMarks(out);
    std::vector<MadeSnapshot> made;
    for (const std::string& name : datedFoldersIn(out, error))
        if (const auto mark = marks.find(name); mark != marks.end())
            made.push_back({name, mark->second});
    return made;
}

std::optional<std::string> previousSnapshot(const fs::path& out, std::string_view thisRun)
{
    const std::string run(thisRun);
    if (!isDatedFolderName(run))
        return std::nullopt;
    std::error_code ignored;
    std::vector<std::string> names;
    for (const MadeSnapshot& made : snapshotsIn(out, ignored))
        names.push_back(made.name);
    if (names.empty())
        names = datedFoldersIn(out, ignored);
    const auto after = std::lower_bound(names.begin(), names.end(), run, comesBefore);
    if (after == names.begin())
        return std::nullopt;
    return *std::prev(after);
}

std::vector<std::string> snapshotsToRemove(const std::vector<MadeSnapshot>& snapshots, int keep,
                                           std::string_view thisRun, std::string_view now)
{
    const std::string run(thisRun), present = momentOf(std::string(now));
    std::vector<MadeSnapshot> counted;
    std::copy_if(snapshots.begin(), snapshots.end(), std::back_inserter(counted),
                 [&](const MadeSnapshot& made) { return made.name == run || momentOf(made.name) <= present; });
    const auto byName = [](const MadeSnapshot& made, const std::string& name) { return comesBefore(made.name, name); };
    const auto at = std::lower_bound(counted.begin(), counted.end(), run, byName);
    if (at == counted.end() || at->name != run)
        counted.insert(at, MadeSnapshot{run, false});
    const auto newestWhole = std::find_if(counted.rbegin(), counted.rend(),
                                          [](const MadeSnapshot& made) { return !made.withFailures; });
    const std::string whole = newestWhole == counted.rend() ? run : newestWhole->name;
    const std::size_t kept = std::min(counted.size(), static_cast<std::size_t>(std::max(keep, 0)));
    std::vector<std::string> beyond;
    for (auto it = counted.begin(); it != counted.end() - static_cast<std::ptrdiff_t>(kept); ++it)
        if (it->name != run && it->name != whole)
            beyond.push_back(it->name);
    return beyond;
}

std::string nowAsDatedName()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

void pruneSnapshots(const fs::path& out, int keep, std::string_view thisRun, const SnapshotRemoved& removed,
                    const SnapshotRemovalFailed& failed)
{
    if (keep < 1)
        return;
    FolderRef folder;
    std::error_code error = fso::openRootFolder(out, folder);
    const std::optional<Mount> mount = error ? std::nullopt : mountOf(folder->fd());
    if (!error && !mount)
        error = lastError();
    std::vector<MadeSnapshot> made;
    if (!error)
        made = snapshotsIn(out, error);
    if (error) {
        failed(out.native(), error);
        return;
    }
    forgetMarksOfGoneSnapshots(out, made);
    SnapshotRemoval removal(out, folder, *mount, failed);
    for (const std::string& name : snapshotsToRemove(made, keep, thisRun, nowAsDatedName()))
        if (removal.remove(name)) {
            unmarkSnapshot(out, name);
            removed(name);
        }
}

void setSnapshotRemovalHookForTesting(std::function<void(const std::string& relative)> hook)
{
    beforeOpeningHook() = std::move(hook);
}

} // namespace vantro
