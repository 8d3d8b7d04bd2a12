// The attributes a copy takes from its source, files and folders alike:
// owner, extended attributes and POSIX ACLs, permission bits and times.

#include "file_system_detail.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {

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

namespace {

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
    // The group alone may still be ours to give.
    [[maybe_unused]] const int groupGiven = ::fchown(fd, static_cast<uid_t>(-1), source.st_gid);
    return mode & ~mode_t{S_ISUID | S_ISGID};
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder that a re-run finds as its source is: the same mode, owner and
// modification time, and neither has an extended attribute or ACL. Writing
// them again would change nothing but its inode's change time. The access
// time is not compared: the run's own listing of the folder has just moved
// it, and a rewrite would then follow on every run.
bool alreadyAlike(int in, int out, const struct stat& source, const struct stat& dest)
{
    if (source.st_mode != dest.st_mode || source.st_uid != dest.st_uid || source.st_gid != dest.st_gid
        || !sameTime(source.st_mtim, dest.st_mtim))
        return false;
    std::vector<char> sourceNames, destNames;
    return !attributeNames(in, sourceNames) && !attributeNames(out, destNames) && sourceNames.empty()
           && destNames.empty();
}

// exFAT and FAT keep no set-uid, set-gid or sticky bit: their drivers
// refuse a mode that has one.
bool refusesSpecialBits(mode_t mode, int error)
{
    return (mode & (S_ISUID | S_ISGID | S_ISVTX)) && (error == EPERM || error == EINVAL || error == EOPNOTSUPP);
}

} // namespace

// Owner, extended attributes, permission bits and times of the source, in
// that order: a change of owner clears set-id bits, and times go last, since
// every change before them would move them.
std::error_code applyAttributes(int in, int out, const struct stat& source, const NewEntry& made,
                                bool keepAttributes, bool* specialBitsDropped)
{
    mode_t mode = source.st_mode & 07777;
    AttributesCopied copied;
    if (keepAttributes) {
        mode = applyOwner(out, source, mode, made.owner, made.group);
        if (std::error_code error = copyAttributes(in, out, copied))
            return error;
        if (made.mayHaveInheritedAcl) {
            removeInheritedAcls(out, made.isFolder, copied);
            copied.any = true;  // an inherited ACL overrides the umask at creation
        }
    }
    if ((mode != made.mode || copied.any) && ::fchmod(out, mode) != 0) {
        if (!specialBitsDropped || !refusesSpecialBits(mode, errno))
            return lastError();
        if ((mode & 0777) != made.mode && ::fchmod(out, mode & 0777) != 0)
            return lastError();
        *specialBitsDropped = true;
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return ::futimens(out, times) == 0 ? std::error_code{} : lastError();
}

std::optional<FolderTimes> timesOf(const OpenFolder& folder)
{
    struct stat st;
    if (::fstat(folder.fd(), &st) != 0)
        return std::nullopt;
    return FolderTimes{st.st_atim, st.st_mtim};
}

// The folder's parent is not at hand here, so it is taken as possibly given
// an ACL by it: taking away one it does not have costs one failed call.
std::error_code finishFolder(const OpenFolder& source, const OpenFolder& dest, const CopySettings& settings,
                             const std::optional<FolderTimes>& sourceTimes)
{
    if (!settings.keepAttributes)
        return {};
    if (settings.mirrorsAttributes)
        return mirrorFolderAttributes(source, dest, settings);
    struct stat st;
    if (::fstat(source.fd(), &st) != 0)
        return lastError();
    if (sourceTimes) {
        st.st_atim = sourceTimes->accessed;
        st.st_mtim = sourceTimes->modified;
    }
    struct stat now;
    if (::fstat(dest.fd(), &now) != 0)
        return lastError();
    if (alreadyAlike(source.fd(), dest.fd(), st, now))
        return {};
    const NewEntry made{.owner = now.st_uid,
                        .group = now.st_gid,
                        .mode = now.st_mode & 07777,
                        .isFolder = true,
                        .mayHaveInheritedAcl = true};
    return applyAttributes(source.fd(), dest.fd(), st, made, true);
}

} // namespace vantro::fso
