#include "folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vantro {

FolderLock::~FolderLock()
{
    release();
}

void FolderLock::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool lockOpenFolder(int fd)
{
    // An NFS client takes flock for a POSIX lock, which a folder opened for
    // reading cannot have (EBADF); FUSE and others may have none at all.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

LockOutcome FolderLock::tryToTake(const std::filesystem::path& folder)
{
    release();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return LockOutcome::Failed;
    if (!lockOpenFolder(fd)) {
        ::close(fd);
        return LockOutcome::InUse;
    }
    fd_ = fd;
    return LockOutcome::Held;
}

} // namespace vantro
