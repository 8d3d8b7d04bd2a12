/*
 * Copies or moves one file or link between folders held open, and answers small questions about
 * what a name holds. copyFile and moveFile both end in copyEntry, which picks copyRegularFile or
 * copySymlink by what stands at the source. moveFile tries a rename first and copies only when
 * that reports two filesystems; its caller must then pass the recorded SourceState to
 * removeMovedSource, after the copy has its name. A regular file's unfinished copy and its
 * hard-link claim travel together in FinishedCopy::Parts, so each early return gives up both.
 */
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
    // The change time catches what size and modification time miss, such as a rewrite of equal
    // length whose modification time was set back. A chmod or a new hard link also moves it, so
    // these count as a change too, as does a failed fstat.
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_size == before.st_size && sameTime(now.st_mtim, before.st_mtim)
           && sameTime(now.st_ctim, before.st_ctim);
}

// The permission bits a new file starts with, never more than the source's.
// Where the folder passes an ACL on, its owner's alone, so that nobody the
// ACL names can open it before it has its final mode and ACL.
mode_t creationModeOf(const struct stat& st, bool inheritsAcl)
{
    // Either mask drops the set-user-ID, set-group-ID and sticky bits: 04755 starts as 0755, or as
    // 0700 where an ACL is inherited.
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

// Copies through one open descriptor, so that the type check, the data and the attributes concern
// the same file even if its name is given to another meanwhile. The steps run in a fixed order:
// claim the hard link, pass the gate, write, read back, check the source, set attributes, and name
// or hand back.
std::error_code copyRegularFile(const Place& source, const Place& dest, Replace replace, const ChunkHook& hook,
                                const CopySettings& settings, SourceState* copied,
                                std::unique_ptr<FinishedCopy>* unnamed)
{
    // O_NOFOLLOW makes a link fail with ELOOP, which copyEntry relies on to notice one. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer before the type check can refuse it.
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
        // This can wait for another thread's copy of the same inode, so it comes before the gate
        // is entered and before any output is opened.
        const HardLinks::Claim claim = links->claim(st.st_dev, st.st_ino, dest, replace);
        if (claim == HardLinks::Claim::Linked) {
            if (copied)
                *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
            return {};
        }
        // A copy made on its own must not hold a LinkClaim, since that would settle an entry in
        // the table which belongs to another copy.
        if (claim == HardLinks::Claim::CopyAlone)
            links = nullptr;
    }
    auto parts = std::make_unique<FinishedCopy::Parts>();
    // From here on, a return without a name destroys parts, and with it the claim, which settles
    // as failed so that later names of this inode do not wait on.
    if (links)
        parts->claim.emplace(*links, st, dest);
    std::optional<LargeFileGate::Pass> largeFile;
    if (settings.largeFileGate && st.st_size >= kLargeFileBytes) {
        largeFile.emplace(settings.largeFileGate->enter());
        // Asked again once the gate is passed, so that a stop requested by then takes effect
        // before the output is opened.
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
    // Comes after the last read of the source's data, the read-back included, so a change during
    // either is noticed.
    if (!unchangedSince(in.get(), st))
        return FsError::ChangedWhileCopied;
    // The mode is worked out, not asked of the new file: a source of 0664 under umask 022 is
    // described as 0644.
    const NewEntry made{.owner = settings.owner,
                        .group = dest.folder->newFileGroup(),
                        .mode = creationMode & ~settings.umask,
                        .isFolder = false,
                        .mayHaveInheritedAcl = inheritsAcl};
    if (std::error_code error = applyAttributes(in.get(), out.fd(), st, made))
        return error;
    if (hook && !hook())
        return FsError::Cancelled;
    parts->name = dest.name;
    parts->replace = replace;
    parts->size = st.st_size;
    auto copy = std::make_unique<FinishedCopy>(std::move(parts));
    // Handed back only if the caller gave a slot and the filesystem can be flushed as a whole;
    // otherwise name(false) flushes this file and names it now.
    if (unnamed && !settings.flushEachFile)
        *unnamed = std::move(copy);
    else if (std::error_code error = copy->name(false))
        return error;
    // Also filled in when the copy is handed back unnamed, so a filled state does not show that
    // the destination name exists yet.
    if (copied)
        *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return {};
}

std::error_code copySymlink(const Place& source, const Place& dest, const struct stat& st, Replace replace)
{
    // readlinkat cuts a long target short without an error, so one spare byte reveals growth: for
    // a size of 5 the buffer holds 6, a length of 5 is whole, and 6 means the link may have grown.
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
    // The link gets its owner and times under the temporary name, so the final name never shows it
    // half done. A failure at either step removes the temporary and leaves the first error to be
    // returned.
    if (!error)
        error = nameTemporary(dir, tempName, dest.name, replace);
    if (error)
        ::unlinkat(dir, tempName.c_str(), 0);
    return error;
}

// The listed kind is only a hint. Regular saves a lookup and Special is refused outright, while
// Unknown, Symlink and a regular file that turned into a link are looked at afresh.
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
        // Filled in before the link is copied, so it means something only when the call succeeds.
        if (copied)
            *copied = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        return copySymlink(source, dest, st, replace);
    }
    if (!S_ISREG(st.st_mode))
        return notRegularFile(st.st_mode);
    return copyRegularFile(source, dest, replace, hook, settings, copied, unnamed);
}

// A name that cannot be looked up makes this false, so a missing destination never counts as the
// same file.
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
    // Any failed lookup gives Nothing, not only a missing name.
    if (::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Occupant::Nothing;
    return S_ISDIR(st.st_mode) ? Occupant::Folder : Occupant::File;
}

bool fileExists(const Place& place)
{
    struct stat st;
    return ::fstatat(place.folder->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

// The stamp is emptied first, so after an error it holds no older text.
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
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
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
    // Success leaves here as well, since an empty error is not cross_device_link; sourceLeft is
    // then false and copied untouched.
    if (std::error_code error = renameEntry(source.folder->fd(), source.name, dest.folder->fd(), dest.name, replace);
        error != std::errc::cross_device_link)
        return error;
    std::error_code error = copyEntry(source, dest, replace, hook, settings, EntryKind::Unknown, &copied, unnamed);
    // True even when the copy was handed back unnamed, so the caller has to name it before
    // removing the source.
    sourceLeft = !error;
    return error;
}

std::error_code removeMovedSource(const Place& source, const SourceState& copied)
{
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    // Device and inode catch another file put under the name, even one with equal size and time.
    // The change time is not part of SourceState, so a mere chmod does not keep the source.
    if (st.st_dev != copied.device || st.st_ino != copied.inode || st.st_size != copied.size
        || !sameTime(st.st_mtim, copied.modified))
        return FsError::ChangedWhileCopied;
    if (::unlinkat(source.folder->fd(), source.name.c_str(), 0) != 0)
        return lastError();
    report(DiskStep::SourceRemoved, source.name);
    return {};
}

} // namespace vantro::fso
