// A move: a rename where source and destination share a filesystem, a copy
// and a later removal of the source where they do not.

#include "file_system_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

bool sameFile(const Place& a, const Place& b)
{
    return sameEntry(a.folder->fd(), a.name.c_str(), b.folder->fd(), b.name.c_str());
}

} // namespace

std::error_code moveFile(const Place& source, const Place& dest, const ChunkHook& hook, const CopySettings& settings,
                         Replace replace, bool& sourceLeft, SourceState& copied, std::unique_ptr<FinishedCopy>* unnamed)
{
    sourceLeft = false;
    // rename() between two names of one file succeeds and does nothing; the
    // caller would then think the source had gone.
    if (replace == Replace::Yes && sameFile(source, dest))
        return FsError::SameFile;
    if (std::error_code error =
            renameEntry(source.folder->fd(), source.name, dest.folder->fd(), dest.name, replace, dest.folder->device());
        error != std::errc::cross_device_link)
        return error;
    std::error_code error = copyFile(source, dest, hook, settings, EntryKind::Unknown, replace, &copied, unnamed);
    sourceLeft = !error;
    return error;
}

std::error_code removeMovedSource(const Place& source, const SourceState& copied, const CopySettings& settings)
{
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (st.st_dev != copied.device || st.st_ino != copied.inode || st.st_size != copied.size
        || !sameTime(st.st_mtim, copied.modified))
        return FsError::ChangedWhileCopied;
    if (::unlinkat(source.folder->fd(), source.name.c_str(), 0) != 0)
        return lastError();
    report(settings.diskSteps, DiskStep::SourceRemoved, source.name);
    return {};
}

} // namespace vantro::fso
