// The removals of a mirror: names of OUT that IN no longer holds.

#include "file_system_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Gives the owner write access to the folder; false when it had it already
// or cannot get it. A copy of a read-only folder (0555) cannot lose its
// entries otherwise, unless the process overrides permissions; a folder
// that stays gets its source's mode back once its removals are done.
bool grantOwnerWrite(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU)
        return false;
    return ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

} // namespace

bool isTemporaryName(const std::string& name)
{
    return isTempName(name.c_str());
}

std::error_code removeName(const OpenFolder& folder, const std::string& name, bool isFolder)
{
    const int flags = isFolder ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder.fd(), name.c_str(), flags) == 0)
        return {};
    if ((errno == EACCES || errno == EPERM) && grantOwnerWrite(folder.fd())
        && ::unlinkat(folder.fd(), name.c_str(), flags) == 0)
        return {};
    return lastError();
}

} // namespace vantro::fso
