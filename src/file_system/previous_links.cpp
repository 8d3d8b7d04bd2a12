// Files that have not changed since an earlier backup become hard links to
// its copy instead of copies of their own. A link shares everything the
// inode holds, so it is made only where a copy made now would come out the
// same: content by size and modification time, mode, owner, group, extended
// attributes and ACLs.

#include "file_system_detail.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// A filesystem that keeps whole seconds only (sshfs) gave the earlier copy
// none of its source's nanoseconds: the time a copy would get is that too.
bool sameModificationTime(const struct timespec& source, const struct timespec& earlier)
{
    return source.tv_sec == earlier.tv_sec && (source.tv_nsec == earlier.tv_nsec || earlier.tv_nsec == 0);
}

// What the inode itself says: size, modification time, mode, owner, group.
// The number of names is not compared: a file with several names links to
// its earlier copy as one group.
bool sameInodeState(const struct stat& source, const struct stat& earlier)
{
    return S_ISREG(source.st_mode) && S_ISREG(earlier.st_mode) && source.st_size == earlier.st_size
           && sameModificationTime(source.st_mtim, earlier.st_mtim) && source.st_mode == earlier.st_mode
           && source.st_uid == earlier.st_uid && source.st_gid == earlier.st_gid;
}

using AttributeSet = std::map<std::string, std::vector<char>>;

// Every extended attribute of the file, ACLs among them. Nothing where they
// cannot be read, which makes the file count as changed.
std::optional<AttributeSet> attributeSetOf(int fd)
{
    std::vector<char> names;
    if (attributeNames(fd, names))
        return std::nullopt;
    AttributeSet set;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (std::error_code error = attributeValue(fd, name, value)) {
            if (error == std::errc::no_message_available)
                continue;  // removed meanwhile
            return std::nullopt;
        }
        set.emplace(name, value);
    }
    return set;
}

// Whether a copy made now would take the attribute over. User attributes
// and ACLs, always; the privileged namespaces only where the process may
// set them, as the copy leaves them out otherwise.
bool carriedByCopy(const std::string& name, bool privileged)
{
    return privileged || name.starts_with("user.") || name.starts_with("system.posix_acl_");
}

// Whether the earlier copy's filesystem could hold the attribute: one that
// cannot (FAT, a share without them) says so when it is asked for one.
bool holdsAttribute(int fd, const std::string& name)
{
    return ::fgetxattr(fd, name.c_str(), nullptr, 0) >= 0 || errno != ENOTSUP;
}

// A security label the destination gives every new file by its own rule is
// no change of the source's.
bool givenByDestination(const std::string& name)
{
    return name.starts_with("security.");
}

// The extended attributes and ACLs a copy would get are what the earlier
// copy holds.
bool sameAttributes(int source, int earlier, bool privileged)
{
    const std::optional<AttributeSet> theirs = attributeSetOf(source);
    const std::optional<AttributeSet> kept = attributeSetOf(earlier);
    if (!theirs || !kept)
        return false;
    for (const auto& [name, value] : *theirs) {
        if (!carriedByCopy(name, privileged))
            continue;
        const auto found = kept->find(name);
        if (found == kept->end() ? holdsAttribute(earlier, name) : found->second != value)
            return false;
    }
    for (const auto& [name, value] : *kept)
        if (!theirs->contains(name) && carriedByCopy(name, privileged) && !givenByDestination(name))
            return false;
    return true;
}

// Opens a regular file of the folder to read its attributes. It is looked at
// first, so that no FIFO or device is ever opened, and the open file must be
// the one looked at.
bool openRegular(const Place& place, struct stat& st, FileHandle& fd)
{
    const int folder = place.folder->fd();
    if (::fstatat(folder, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    fd.reset(::openat(folder, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    return fd.valid() && ::fstat(fd.get(), &opened) == 0 && opened.st_ino == st.st_ino
           && opened.st_dev == st.st_dev;
}

bool unchangedSince(int source, const struct stat& sourceState, const Place& earlier, bool privileged)
{
    struct stat earlierState;
    FileHandle kept;
    return openRegular(earlier, earlierState, kept) && sameInodeState(sourceState, earlierState)
           && sameAttributes(source, kept.get(), privileged);
}

// The filesystem takes no (more) hard links there: the file is copied.
bool linksNotPossible(int error)
{
    return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP
           || error == ENOSYS || error == EACCES;
}

} // namespace

bool unchangedSinceEarlierCopy(const Place& source, const Place& earlier, SourceIdentity* identity)
{
    struct stat st;
    FileHandle in;
    if (!openRegular(source, st, in))
        return false;
    if (identity)
        *identity = {st.st_dev, st.st_ino, st.st_nlink};
    return unchangedSince(in.get(), st, earlier, ::geteuid() == 0);
}

bool fileIdentityOf(const Place& file, SourceIdentity& identity)
{
    struct stat st;
    if (::fstatat(file.folder->fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    identity = {st.st_dev, st.st_ino, st.st_nlink};
    return true;
}

std::error_code linkUnchangedToEarlier(int in, const struct stat& st, const Place& earlier, const Place& dest,
                                       const CopySettings& settings, bool& linked)
{
    linked = false;
    if (!unchangedSince(in, st, earlier, settings.owner == 0))
        return {};
    if (::linkat(earlier.folder->fd(), earlier.name.c_str(), dest.folder->fd(), dest.name.c_str(), 0) == 0) {
        linked = true;
        return {};
    }
    if (linksNotPossible(errno))
        return {};
    return lastError();
}

} // namespace vantro::fso
