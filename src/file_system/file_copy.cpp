// The copy of one file or link: opened without following a link, written to
// the side, given its attributes, and named only once complete.

#include "file_system_detail.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

SourceState stateOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether the file is still what it was when its copy began.
bool unchangedSince(int fd, const struct stat& before)
{
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_size == before.st_size && sameTime(now.st_mtim, before.st_mtim)
           && sameTime(now.st_ctim, before.st_ctim);
}

// The permission bits a new file starts with, never more than the source's.
// Where the folder passes an ACL on, its owner's alone, so that nobody the
// ACL names can open it before it has its final mode and ACL.
mode_t creationModeOf(const struct stat& st, bool inheritsAcl)
{
    return st.st_mode & (inheritsAcl ? 0700 : 0777);
}

bool isSpecialFile(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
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

// The run's hard-link table where this is the first name of a file with
// several names; nothing where the file is copied on its own. made: dest
// has become a link to an earlier name instead, and nothing is to be copied.
HardLinks* claimHardLink(const struct stat& st, const Place& dest, Replace replace, const CopySettings& settings,
                         std::optional<SourceState::Made>& made)
{
    HardLinks* links = settings.keepAttributes && st.st_nlink > 1 ? settings.hardLinks : nullptr;
    if (!links)
        return nullptr;
    switch (links->claim(st.st_dev, st.st_ino, dest, replace, settings.diskSteps)) {
    case HardLinks::Claim::CopyFirst: return links;
    case HardLinks::Claim::CopyAlone: return nullptr;
    case HardLinks::Claim::Linked: made = SourceState::Made::LinkInRun; return nullptr;
    case HardLinks::Claim::LinkedToEarlier: made = SourceState::Made::LinkToEarlier; return nullptr;
    }
    return nullptr;
}

// Where the file is unchanged since the earlier backup, dest becomes a link
// to its copy there, and so do the later names of the file (claim).
std::error_code linkToEarlier(int in, const struct stat& st, const Place* earlier, const Place& dest,
                              Replace replace, const CopySettings& settings, std::optional<LinkClaim>& claim,
                              bool& linked)
{
    linked = false;
    if (!earlier || replace == Replace::Yes)
        return {};
    if (std::error_code error = linkUnchangedToEarlier(in, st, *earlier, dest, settings, linked))
        return error;
    if (linked && claim)
        claim->linkedToEarlier();
    return {};
}

// The hook of a large file's copy also tells the gate its progress.
ChunkHook telling(const ChunkHook& hook, LargeFileGate::Pass* largeFile)
{
    if (!largeFile)
        return hook;
    return [&hook, largeFile](off_t bytes) {
        largeFile->progressed(bytes);
        return !hook || hook(bytes);
    };
}

// The gate a large file waits at, entered once its copy is made: on a share
// the making is round trips, which the data of the file before can travel
// during. A cancel while it waits leaves the copy to be discarded.
std::error_code enterGate(const struct stat& st, const ChunkHook& hook, const CopySettings& settings,
                          std::optional<LargeFileGate::Pass>& largeFile)
{
    if (!settings.largeFileGate || st.st_size < kLargeFileBytes)
        return {};
    largeFile.emplace(settings.largeFileGate->enter());
    if (hook && !hook(0))
        return FsError::Cancelled;
    return {};
}

// Makes out, writes the data and then the attributes of the copy into it,
// and makes sure the source did not change meanwhile. A large file leaves
// the gate once its bytes have travelled: what follows (its attributes, its
// flush, its name) is round trips on a share, which the next large file's
// data can travel during.
std::error_code writeCopy(int in, const struct stat& st, const Place& dest, const ChunkHook& hook,
                          const CopySettings& settings, PendingFile& out, bool& specialBitsDropped)
{
    const bool inheritsAcl = settings.keepAttributes && dest.folder->passesOnAcl();
    const mode_t creationMode = creationModeOf(st, inheritsAcl);
    if (std::error_code error = out.open(dest, creationMode, settings))
        return error;
    std::optional<LargeFileGate::Pass> largeFile;
    if (std::error_code error = enterGate(st, hook, settings, largeFile))
        return error;
    if (std::error_code error =
            copyData(in, out.fd(), st, telling(hook, largeFile ? &*largeFile : nullptr), settings.keepAttributes))
        return error;
    if (largeFile)
        largeFile->copied(st.st_size);
    if (settings.verifyCopies)
        if (std::error_code error = readBackAndCompare(in, out.fd(), st.st_size, dest.name, hook))
            return error;
    largeFile.reset();
    if (!unchangedSince(in, st))
        return FsError::ChangedWhileCopied;
    // Each attribute is a round trip on a share: a stop does not wait for
    // them on a copy it discards.
    if (hook && !hook(0))
        return FsError::Cancelled;
    const NewEntry made{.owner = settings.owner,
                        .group = dest.folder->newFileGroup(),
                        .mode = creationMode & ~settings.umask,
                        .isFolder = false,
                        .mayHaveInheritedAcl = inheritsAcl};
    return applyAttributes(in, out.fd(), st, made, settings.keepAttributes, &specialBitsDropped);
}

// Names the copy at once, or hands it back unnamed for one flush of the
// whole filesystem to cover before it is named. A new empty file has no
// data that a power cut could take from under its name, and a journal
// commits the attributes it was given no later than the name that came
// after them: it is named at once, with no flush to wait for and no
// descriptor held, as a tree of empty files would otherwise make a flush
// for every few thousand of them.
std::error_code nameOrHandBack(std::unique_ptr<FinishedCopy> copy, const CopySettings& settings,
                               std::unique_ptr<FinishedCopy>* unnamed)
{
    if (copy->size() == 0 && !copy->replaces() && !settings.flushEachFile)
        return copy->name(true);
    if (unnamed && !settings.flushEachFile) {
        *unnamed = std::move(copy);
        return {};
    }
    return copy->name(false);
}

std::error_code copyRegularFile(const Place& source, const Place& dest, Replace replace, const ChunkHook& hook,
                                const CopySettings& settings, SourceState* copied,
                                std::unique_ptr<FinishedCopy>* unnamed, const Place* earlier)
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
    SourceState done = stateOf(st);

    std::optional<SourceState::Made> linkedTo;
    HardLinks* links = claimHardLink(st, dest, replace, settings, linkedTo);
    if (linkedTo) {
        done.made = *linkedTo;
        if (copied)
            *copied = done;
        return {};
    }
    auto parts = std::make_unique<FinishedCopy::Parts>();
    if (links)
        parts->claim.emplace(*links, st, dest);
    bool linked = false;
    if (std::error_code error = linkToEarlier(in.get(), st, earlier, dest, replace, settings, parts->claim, linked))
        return error;
    if (linked) {
        done.made = SourceState::Made::LinkToEarlier;
        if (copied)
            *copied = done;
        return {};
    }
    bool specialBitsDropped = false;
    if (std::error_code error = writeCopy(in.get(), st, dest, hook, settings, parts->file, specialBitsDropped))
        return error;
    if (hook && !hook(0))
        return FsError::Cancelled;
    parts->name = dest.name;
    parts->replace = replace;
    parts->size = st.st_size;
    if (std::error_code error = nameOrHandBack(std::make_unique<FinishedCopy>(std::move(parts)), settings, unnamed))
        return error;
    if (copied) {
        *copied = done;
        copied->specialBitsDropped = specialBitsDropped;
    }
    return {};
}

std::error_code copySymlink(const Place& source, const Place& dest, const struct stat& st, Replace replace,
                            const CopySettings& settings)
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
    std::error_code error = setLinkAttributes(dir, tempName, st, settings);
    if (!error)
        error = nameTemporary(dir, tempName, dest.name, replace, settings.diskSteps);
    if (error)
        ::unlinkat(dir, tempName.c_str(), 0);
    return error;
}

} // namespace

std::error_code copyFile(const Place& source, const Place& dest, const ChunkHook& hook, const CopySettings& settings,
                         EntryKind kind, Replace replace, SourceState* copied, std::unique_ptr<FinishedCopy>* unnamed,
                         const Place* earlier)
{
    // A listed regular file is opened at once, without following a link: one
    // lookup fewer for the common case.
    if (kind == EntryKind::Regular) {
        const std::error_code error = copyRegularFile(source, dest, replace, hook, settings, copied, unnamed, earlier);
        if (error != std::errc::too_many_symbolic_link_levels && error != FsError::NotRegularFile)
            return error;
        // It became a link or a special file since it was listed.
    }
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (S_ISLNK(st.st_mode)) {
        if (copied)
            *copied = stateOf(st);
        return copySymlink(source, dest, st, replace, settings);
    }
    if (isSpecialFile(st.st_mode)) {
        if (copied)
            *copied = stateOf(st);
        return copySpecialFile(source, dest, st, replace, settings);
    }
    if (!S_ISREG(st.st_mode))
        return notRegularFile(st.st_mode);
    return copyRegularFile(source, dest, replace, hook, settings, copied, unnamed, earlier);
}

} // namespace vantro::fso
