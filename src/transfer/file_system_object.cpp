#include "file_system_detail.h"

#include "copy_read_back.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file is still what it was when its copy began.
bool unchangedSince(int fd, const struct stat& before)
{
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_size == before.st_size && sameTime(now.st_mtim, before.st_mtim)
           && sameTime(now.st_ctim, before.st_ctim);
}

// The names of a file's extended attributes, POSIX ACLs among them. Empty
// where the filesystem has none.
std::error_code attributeNames(int fd, std::vector<char>& names)
{
    char small[1024];
    ssize_t length = ::flistxattr(fd, small, sizeof small);
    if (length >= 0) {
        names.assign(small, small + length);
        return {};
    }
    if (errno == ENOTSUP)
        return {};
    while (errno == ERANGE) {
        length = ::flistxattr(fd, nullptr, 0);
        if (length < 0)
            break;
        names.resize(static_cast<std::size_t>(length));
        length = ::flistxattr(fd, names.data(), names.size());
        if (length >= 0) {
            names.resize(static_cast<std::size_t>(length));
            return {};
        }
    }
    return lastError();
}

std::error_code attributeValue(int fd, const char* name, std::vector<char>& value)
{
    for (;;) {
        const ssize_t length = ::fgetxattr(fd, name, nullptr, 0);
        if (length < 0)
            return lastError();
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return {};
        }
        if (errno != ERANGE)
            return lastError();
    }
}

bool isUserAttribute(const char* name)
{
    return std::strncmp(name, "user.", 5) == 0;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// What copyAttributes did.
struct AttributesCopied {
    bool any = false;         // something was set: an ACL may have changed the mode bits
    bool accessAcl = false;   // the source has an access ACL
    bool defaultAcl = false;  // the source (a folder) has a default ACL
};

// Copies every extended attribute, POSIX ACLs included. Where the
// destination cannot hold them (ENOTSUP, as on FAT), or may not hold a
// privileged one, they are left out; any other failure fails the copy.
std::error_code copyAttributes(int in, int out, AttributesCopied& copied)
{
    std::vector<char> names;
    if (std::error_code error = attributeNames(in, names))
        return error;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        copied.accessAcl |= std::strcmp(name, kAccessAcl) == 0;
        copied.defaultAcl |= std::strcmp(name, kDefaultAcl) == 0;
        if (std::error_code error = attributeValue(in, name, value)) {
            if (error == std::errc::no_message_available)
                continue;  // removed meanwhile
            return error;
        }
        int result = ::fsetxattr(out, name, value.data(), value.size(), 0);
        if (result != 0 && errno == EACCES && isUserAttribute(name)) {
            // user.* needs write permission, which a read-only source's mode
            // does not give: the owner's own write bit, for this moment only.
            struct stat st;
            if (::fstat(out, &st) == 0 && ::fchmod(out, (st.st_mode & 07777) | S_IWUSR) == 0)
                result = ::fsetxattr(out, name, value.data(), value.size(), 0);
            copied.any = true;
        }
        if (result == 0) {
            copied.any = true;
            continue;
        }
        if (errno == ENOTSUP || (errno == EPERM && !isUserAttribute(name)))
            continue;
        return lastError();
    }
    return {};
}

// What the destination folder's default ACL gave the new file or folder and
// the source does not have goes again, as it would widen who may read it.
void removeInheritedAcls(int out, bool folder, AttributesCopied& copied)
{
    if (!copied.accessAcl && ::fremovexattr(out, kAccessAcl) == 0)
        copied.any = true;
    if (folder && !copied.defaultAcl)
        ::fremovexattr(out, kDefaultAcl);
}

// Owner and group as the source has them where this process may set them.
// Where it may not, set-user-ID and set-group-ID are dropped with them, since
// they would now grant this user's rights.
mode_t applyOwner(int fd, const struct stat& source, mode_t mode, uid_t owner, gid_t group)
{
    if (owner == source.st_uid && group == source.st_gid)
        return mode;
    if (::fchown(fd, source.st_uid, source.st_gid) == 0)
        return mode;
    ::fchown(fd, static_cast<uid_t>(-1), source.st_gid);  // the group alone may still be ours to give
    return mode & ~mode_t{S_ISUID | S_ISGID};
}

// Owner, extended attributes, permission bits and times of the source, in
// that order: a change of owner clears set-id bits, and times go last, since
// every change before them would move them.
std::error_code applyAttributes(int in, int out, const struct stat& st, mode_t createdMode, const Place& dest,
                                const CopySettings& settings, bool inheritsAcl)
{
    mode_t mode = st.st_mode & 07777;
    AttributesCopied copied;
    if (keeping()) {
        mode = applyOwner(out, st, mode, settings.owner, dest.folder->newFileGroup());
        if (std::error_code error = copyAttributes(in, out, copied))
            return error;
        if (inheritsAcl) {
            removeInheritedAcls(out, false, copied);
            copied.any = true;  // an inherited ACL overrides the umask at creation
        }
    }
    if ((mode != createdMode || copied.any) && ::fchmod(out, mode) != 0)
        return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(out, times) == 0 ? std::error_code{} : lastError();
}

// The permission bits a new file starts with, never more than the source's.
// Where the folder passes an ACL on, its owner's alone, so that nobody the
// ACL names can open it before it has its final mode and ACL.
mode_t creationModeOf(const struct stat& st, bool inheritsAcl)
{
    return st.st_mode & (inheritsAcl ? 0700 : 0777);
}

// Why what stands where a file was listed cannot be copied. The listing
// puts no folder among the files: a folder there has taken the place of the
// file or link it saw, and is no special file.
std::error_code notRegularFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return std::make_error_code(std::errc::is_a_directory);
    return FsError::NotRegularFile;
}

std::error_code copyRegularFile(const Place& source, const Place& dest, Replace replace, const ChunkHook& hook,
                                const CopySettings& settings, SourceState* copied,
                                std::unique_ptr<FinishedCopy>* unnamed)
{
    FileHandle in(::openat(source.folder->fd(), source.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid())
        return lastError();
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return notRegularFile(st.st_mode);

    HardLinks* links = keeping() && st.st_nlink > 1 ? settings.hardLinks : nullptr;
    if (links) {
        const HardLinks::Claim claim = links->claim(st.st_dev, st.st_ino, dest, replace);
        if (claim == HardLinks::Claim::Linked) {
            if (copied)
                *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
            return {};
        }
        if (claim == HardLinks::Claim::CopyAlone)
            links = nullptr;
    }
    auto parts = std::make_unique<FinishedCopy::Parts>();
    if (links)
        parts->claim.emplace(*links, st, dest);
    std::optional<LargeFileGate::Pass> largeFile;
    if (settings.largeFileGate && st.st_size >= kLargeFileBytes) {
        largeFile.emplace(settings.largeFileGate->enter());
        if (hook && !hook())
            return FsError::Cancelled;
    }

    const bool inheritsAcl = keeping() && dest.folder->passesOnAcl();
    const mode_t creationMode = creationModeOf(st, inheritsAcl);
    PendingFile& out = parts->file;
    if (std::error_code error = out.open(dest, creationMode, settings.verifyCopies))
        return error;
    if (std::error_code error = copyData(in.get(), out.fd(), st, hook))
        return error;
    if (largeFile)
        largeFile->copied(st.st_size);
    if (settings.verifyCopies)
        if (std::error_code error = readBackAndCompare(in.get(), out.fd(), st.st_size, dest.name, hook))
            return error;
    if (!unchangedSince(in.get(), st))
        return FsError::ChangedWhileCopied;
    if (std::error_code error =
            applyAttributes(in.get(), out.fd(), st, creationMode & ~settings.umask, dest, settings, inheritsAcl))
        return error;
    if (hook && !hook())
        return FsError::Cancelled;
    parts->name = dest.name;
    parts->replace = replace;
    parts->size = st.st_size;
    auto copy = std::make_unique<FinishedCopy>(std::move(parts));
    if (unnamed && !settings.flushEachFile)
        *unnamed = std::move(copy);
    else if (std::error_code error = copy->name(false))
        return error;
    if (copied)
        *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return {};
}

std::error_code copySymlink(const Place& source, const Place& dest, const struct stat& st, Replace replace)
{
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(source.folder->fd(), source.name.c_str(), target.data(), target.size());
    if (length < 0)
        return lastError();
    if (static_cast<std::size_t>(length) >= target.size())
        return std::make_error_code(std::errc::resource_unavailable_try_again);  // changed meanwhile
    target.resize(static_cast<std::size_t>(length));

    const int dir = dest.folder->fd();
    const std::string tempName = randomTempName();
    if (::symlinkat(target.c_str(), dir, tempName.c_str()) != 0)
        return lastError();
    if (keeping())
        ::fchownat(dir, tempName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);  // where we may
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    std::error_code error;
    if (::utimensat(dir, tempName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        error = lastError();
    if (!error)
        error = nameTemporary(dir, tempName, dest.name, replace);
    if (error)
        ::unlinkat(dir, tempName.c_str(), 0);
    return error;
}

std::error_code copyEntry(const Place& source, const Place& dest, Replace replace, const ChunkHook& hook,
                          const CopySettings& settings, EntryKind kind, SourceState* copied,
                          std::unique_ptr<FinishedCopy>* unnamed)
{
    // A listed regular file is opened at once, without following a link: one
    // lookup fewer for the common case.
    if (kind == EntryKind::Regular) {
        const std::error_code error = copyRegularFile(source, dest, replace, hook, settings, copied, unnamed);
        if (error != std::errc::too_many_symbolic_link_levels)
            return error;
        // It became a link since it was listed.
    }
    if (kind == EntryKind::Special)
        return FsError::NotRegularFile;
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (S_ISLNK(st.st_mode)) {
        if (copied)
            *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        return copySymlink(source, dest, st, replace);
    }
    if (!S_ISREG(st.st_mode))
        return notRegularFile(st.st_mode);
    return copyRegularFile(source, dest, replace, hook, settings, copied, unnamed);
}

bool sameFile(const Place& a, const Place& b)
{
    struct stat sa, sb;
    return ::fstatat(a.folder->fd(), a.name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0
           && ::fstatat(b.folder->fd(), b.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}


} // namespace

Occupant occupantOf(const Place& place)
{
    struct stat st;
    if (::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Occupant::Nothing;
    return S_ISDIR(st.st_mode) ? Occupant::Folder : Occupant::File;
}

bool fileExists(const Place& place)
{
    struct stat st;
    return ::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

std::error_code modifiedStampText(const Place& place, std::string& stamp)
{
    stamp.clear();
    struct stat st;
    if (::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    struct tm local;
    if (!::localtime_r(&st.st_mtim.tv_sec, &local))
        return lastError();
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp = text;
    return {};
}

std::error_code copyFile(const Place& source, const Place& dest, const ChunkHook& hook, const CopySettings& settings,
                         EntryKind kind, Replace replace, SourceState* copied, std::unique_ptr<FinishedCopy>* unnamed)
{
    return copyEntry(source, dest, replace, hook, settings, kind, copied, unnamed);
}

std::error_code moveFile(const Place& source, const Place& dest, const ChunkHook& hook, const CopySettings& settings,
                         Replace replace, bool& sourceLeft, SourceState& copied, std::unique_ptr<FinishedCopy>* unnamed)
{
    sourceLeft = false;
    // rename() between two names of one file succeeds and does nothing; the
    // caller would then think the source had gone.
    if (replace == Replace::Yes && sameFile(source, dest))
        return FsError::SameFile;
    if (std::error_code error = renameEntry(source.folder->fd(), source.name, dest.folder->fd(), dest.name, replace);
        error != std::errc::cross_device_link)
        return error;
    std::error_code error = copyEntry(source, dest, replace, hook, settings, EntryKind::Unknown, &copied, unnamed);
    sourceLeft = !error;
    return error;
}

std::error_code removeMovedSource(const Place& source, const SourceState& copied)
{
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (st.st_dev != copied.device || st.st_ino != copied.inode || st.st_size != copied.size
        || !sameTime(st.st_mtim, copied.modified))
        return FsError::ChangedWhileCopied;
    if (::unlinkat(source.folder->fd(), source.name.c_str(), 0) != 0)
        return lastError();
    report(DiskStep::SourceRemoved, source.name);
    return {};
}

std::error_code finishFolder(const OpenFolder& source, const OpenFolder& dest)
{
    if (!keeping())
        return {};
    struct stat st;
    if (::fstat(source.fd(), &st) != 0)
        return lastError();
    struct stat made;
    if (::fstat(dest.fd(), &made) != 0)
        return lastError();
    mode_t mode = applyOwner(dest.fd(), st, st.st_mode & 07777, made.st_uid, made.st_gid);
    AttributesCopied copied;
    if (std::error_code error = copyAttributes(source.fd(), dest.fd(), copied))
        return error;
    removeInheritedAcls(dest.fd(), true, copied);
    if (::fchmod(dest.fd(), mode) != 0)
        return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(dest.fd(), times) == 0 ? std::error_code{} : lastError();
}

// --- hard links ---------------------------------------------------------------

struct HardLinks::Table {
    enum class State { Copying, Committed, Failed };
    struct Entry {
        State state = State::Copying;
        std::string folder;  // the first copy's folder, relative to destRoot
        std::string name;
        ino_t inode = 0;     // the first copy's own inode
    };

    FolderRef destRoot;
    std::function<void()> nameSooner;
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::pair<dev_t, ino_t>, Entry> entries;

    // Makes dest a link to the first copy, if that is still where it was put.
    bool linkToFirst(const Entry& first, const Place& dest, Replace replace)
    {
        FileHandle beneath(openBeneath(destRoot->fd(), first.folder));
        const int folder = beneath.get();
        struct stat st;
        if (folder < 0 || ::fstatat(folder, first.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode) || st.st_ino != first.inode)
            return false;
        const int to = dest.folder->fd();
        if (replace == Replace::No) {
            if (::linkat(folder, first.name.c_str(), to, dest.name.c_str(), 0) != 0)
                return false;
            report(DiskStep::Committed, dest.name);
            return true;
        }
        const std::string tempName = randomTempName();
        if (::linkat(folder, first.name.c_str(), to, tempName.c_str(), 0) != 0)
            return false;
        if (nameTemporary(to, tempName, dest.name, Replace::Yes)) {
            ::unlinkat(to, tempName.c_str(), 0);
            return false;
        }
        return true;
    }
};

HardLinks::HardLinks(FolderRef destRoot, std::function<void()> nameSooner) : table_(std::make_unique<Table>())
{
    table_->destRoot = std::move(destRoot);
    table_->nameSooner = std::move(nameSooner);
}

HardLinks::~HardLinks() = default;

HardLinks::Claim HardLinks::claim(dev_t device, ino_t inode, const Place& dest, Replace replace)
{
    Table& t = *table_;
    std::unique_lock lock(t.mutex);
    auto [it, inserted] = t.entries.try_emplace({device, inode});
    if (inserted)
        return Claim::CopyFirst;
    // The first copy may be waiting for its name in a batch that is not full:
    // it is asked for now and then while this one waits.
    while (!t.settled.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return it->second.state != Table::State::Copying; })) {
        if (t.nameSooner) {
            lock.unlock();
            t.nameSooner();
            lock.lock();
        }
    }
    if (it->second.state == Table::State::Failed) {
        it->second.state = Table::State::Copying;  // this name takes over as the first
        return Claim::CopyFirst;
    }
    const Table::Entry first = it->second;
    lock.unlock();
    return t.linkToFirst(first, dest, replace) ? Claim::Linked : Claim::CopyAlone;
}

void HardLinks::settle(dev_t device, ino_t inode, const Place& dest, ino_t destInode, bool committed)
{
    {
        std::lock_guard lock(table_->mutex);
        Table::Entry& entry = table_->entries[{device, inode}];
        entry.state = committed ? Table::State::Committed : Table::State::Failed;
        entry.folder = dest.folder->relative();
        entry.name = dest.name;
        entry.inode = destInode;
    }
    table_->settled.notify_all();
}

} // namespace vantro::fso
