// Files that have not changed since an earlier backup become hard links to
// its copy instead of copies of their own.

#include "file_system_object.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A regular file of one name, unchanged by what a backup compares: size,
// modification time, mode and owner. A source with several names is left to
// the run's own table of hard links, which keeps them one file in the copy.
bool unchanged(const struct stat& source, const struct stat& earlier)
{
    return S_ISREG(source.st_mode) && S_ISREG(earlier.st_mode) && source.st_nlink == 1
           && source.st_size == earlier.st_size && sameTime(source.st_mtim, earlier.st_mtim)
           && source.st_mode == earlier.st_mode && source.st_uid == earlier.st_uid
           && source.st_gid == earlier.st_gid;
}

// The filesystem takes no (more) hard links there: the file is copied.
bool linksNotPossible(int error)
{
    return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP
           || error == ENOSYS || error == EACCES;
}

} // namespace

bool unchangedSinceEarlierCopy(const Place& source, const Place& earlier)
{
    struct stat sourceState, earlierState;
    return ::fstatat(source.folder->fd(), source.name.c_str(), &sourceState, AT_SYMLINK_NOFOLLOW) == 0
           && ::fstatat(earlier.folder->fd(), earlier.name.c_str(), &earlierState, AT_SYMLINK_NOFOLLOW) == 0
           && unchanged(sourceState, earlierState);
}

std::error_code linkToEarlierCopy(const Place& source, const Place& earlier, const Place& dest, bool& linked)
{
    linked = false;
    if (!unchangedSinceEarlierCopy(source, earlier))
        return {};
    if (::linkat(earlier.folder->fd(), earlier.name.c_str(), dest.folder->fd(), dest.name.c_str(), 0) == 0) {
        linked = true;
        return {};
    }
    if (linksNotPossible(errno))
        return {};
    return {errno, std::system_category()};
}

} // namespace vantro::fso
