// A copy's way to its name: the unnamed or hidden file it is written as, the
// flushes that put its data on the disk, and the step that names it.

#include "file_system_detail.h"
#include "folder_turns.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vantro::fso {

std::error_code PendingFile::open(const Place& dest, mode_t mode, const CopySettings& settings)
{
    folder_ = dest.folder;
    steps_ = settings.diskSteps;
    discarded_ = settings.discardedCopies;
    turns_ = settings.folderTurns;
    const int dir = folder_->fd();
    const int access = settings.verifyCopies ? O_RDWR : O_WRONLY;
    if (unnamedFilesAllowed()) {
        fd_ = ::openat(dir, ".", O_TMPFILE | access | O_CLOEXEC, mode);
        if (fd_ >= 0)
            return {};
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return lastError();
    }
    const FolderTurns::Turn turn = takeTurn(turns_, *folder_);
    if (!turn)
        return FsError::Cancelled;
    for (int attempt = 0; attempt < 8; ++attempt) {
        tempName_ = randomTempName();
        fd_ = ::openat(dir, tempName_.c_str(), O_CREAT | O_EXCL | access | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0 || errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        tempName_.clear();
        return lastError();
    }
    return {};
}

PendingFile::~PendingFile()
{
    if (!committed_ && discarded_ && fd_ >= 0 && !tempName_.empty()) {
        discarded_->discard(fd_, *folder_, tempName_);
        return;
    }
    // Closed before its name goes, as in commit.
    if (fd_ >= 0) {
        if (committed_ || !discarded_)
            ::close(fd_);
        else
            discarded_->close(fd_);
    }
    if (!tempName_.empty())
        ::unlinkat(folder_->fd(), tempName_.c_str(), 0);
}

std::error_code PendingFile::commit(const std::string& name, Replace replace, bool dataOnDisk)
{
    const int dir = folder_->fd();
    if (!dataOnDisk)
        if (std::error_code error = flushData(name))
            return error;
    const FolderTurns::Turn turn = takeTurn(turns_, *folder_);
    if (!turn)
        return FsError::Cancelled;
    if (tempName_.empty()) {
        if (linkAnonymous(name) == 0) {
            report(steps_, DiskStep::Committed, name);
            committed_ = true;
            return {};
        }
        if (errno != EEXIST || replace == Replace::No)
            return lastError();
        if (std::error_code error = linkUnderTempName())
            return error;
    }
    if (std::error_code error = closeBeforeNaming())
        return error;
    if (std::error_code error = nameTemporary(dir, tempName_, name, replace, steps_, folder_->device()))
        return error;
    tempName_.clear();
    committed_ = true;
    return {};
}

std::error_code PendingFile::flushData(const std::string& name) const
{
    if (::fdatasync(fd_) != 0)
        return lastError();
    report(steps_, DiskStep::FileFlushed, name);
    return {};
}

// FUSE keeps a file that loses a name while open under a hidden name of its
// own until it is closed: a lookup and a rename more for each copy, and a
// second name left behind where the connection goes before the close. Closed
// first, the temporary name goes in one plain removal. A close can still
// tell of a write that failed, and then the copy is no copy; one cut short by
// a signal has lost nothing, as the data is on the disk by now.
std::error_code PendingFile::closeBeforeNaming()
{
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR ? std::error_code{} : lastError();
}

ino_t PendingFile::inode() const
{
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
}

std::string PendingFile::procPath() const
{
    return "/proc/self/fd/" + std::to_string(fd_);
}

// Linux lets the opener link its own O_TMPFILE file by descriptor since
// 6.10; older kernels want CAP_DAC_READ_SEARCH for that, and take the
// /proc name instead.
int PendingFile::linkAnonymous(const std::string& name) const
{
    static std::atomic<bool> byDescriptor{true};
    const int dir = folder_->fd();
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd_, "", dir, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        byDescriptor = false;
    }
    return ::linkat(AT_FDCWD, procPath().c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

std::error_code PendingFile::linkUnderTempName()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string candidate = randomTempName();
        if (::linkat(AT_FDCWD, procPath().c_str(), folder_->fd(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempName_ = std::move(candidate);
            return {};
        }
        if (errno != EEXIST)
            break;
    }
    return lastError();
}

FinishedCopy::FinishedCopy(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

FinishedCopy::~FinishedCopy() = default;

std::error_code FinishedCopy::name(bool dataOnDisk)
{
    if (std::error_code error = parts_->file.commit(parts_->name, parts_->replace, dataOnDisk))
        return error;
    if (parts_->claim)
        parts_->claim->committed();
    return {};
}

const OpenFolder* FinishedCopy::folder() const
{
    return parts_->file.folder();
}

off_t FinishedCopy::size() const
{
    return parts_->size;
}

bool FinishedCopy::replaces() const
{
    return parts_->replace == Replace::Yes;
}

std::error_code flushFilesystem(const OpenFolder& folder, const CopySettings& settings)
{
    if (::syncfs(folder.fd()) != 0)
        return lastError();
    report(settings.diskSteps, DiskStep::FilesystemFlushed, folder.relative());
    return {};
}

bool needsFlushEachFile(const OpenFolder& folder)
{
    // A user-space filesystem flushes each file it is asked to, but may well
    // ignore a flush of the whole filesystem.
    struct statfs info;
    return ::fstatfs(folder.fd(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

} // namespace vantro::fso
