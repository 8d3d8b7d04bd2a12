// What a mirror compares between a source and the copy OUT already has, and
// how it brings a copy's attributes up to date without writing its data.

#include "file_system_detail.h"

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

using AttributeValues = std::map<std::string, std::vector<char>>;

bool privileged()
{
    return ::geteuid() == 0;
}

// The extended attributes a copy can carry: every one as root; otherwise
// those an owner may set (user.*, ACLs). A privileged one that the copy could
// not take would otherwise count as a change on every run.
bool carried(const char* name)
{
    return privileged() || std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "system.posix_acl_", 17) == 0;
}

std::error_code readCarriedAttributes(int fd, AttributeValues& values)
{
    std::vector<char> names;
    if (std::error_code error = attributeNames(fd, names))
        return error;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!carried(name))
            continue;
        std::vector<char> value;
        if (std::error_code error = attributeValue(fd, name, value)) {
            if (error == std::errc::no_message_available)
                continue;  // removed meanwhile
            return error;
        }
        values.emplace(name, std::move(value));
    }
    return {};
}

bool sameCarriedAttributes(int in, int out)
{
    AttributeValues source, dest;
    return !readCarriedAttributes(in, source) && !readCarriedAttributes(out, dest) && source == dest;
}

bool isOwnGroup(gid_t group)
{
    if (group == ::getegid())
        return true;
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

// Without privilege a copy is always this user's, and has its source's
// group only where that is one of this user's: nothing else counts.
bool sameOwner(const struct stat& source, const struct stat& dest)
{
    if (privileged())
        return source.st_uid == dest.st_uid && source.st_gid == dest.st_gid;
    return source.st_gid == dest.st_gid || !isOwnGroup(source.st_gid);
}

// The permission bits a copy gets: set-id bits go where its owner could not
// be given (see applyOwner).
mode_t copiedMode(const struct stat& source)
{
    const mode_t mode = source.st_mode & 07777;
    if (privileged() || source.st_uid == ::geteuid())
        return mode;
    return mode & ~mode_t{S_ISUID | S_ISGID};
}

bool sameLinkTarget(const Place& source, const Place& dest)
{
    std::string a(PATH_MAX, '\0'), b(PATH_MAX, '\0');
    const ssize_t lengthA = ::readlinkat(source.folder->fd(), source.name.c_str(), a.data(), a.size());
    const ssize_t lengthB = ::readlinkat(dest.folder->fd(), dest.name.c_str(), b.data(), b.size());
    return lengthA >= 0 && lengthA == lengthB && std::memcmp(a.data(), b.data(), std::size_t(lengthA)) == 0;
}

int openForAttributes(const Place& place)
{
    return ::openat(place.folder->fd(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool sameAttributes(int in, int out, const struct stat& source, const struct stat& dest)
{
    return copiedMode(source) == (dest.st_mode & 07777) && sameOwner(source, dest) && sameCarriedAttributes(in, out);
}

// Takes from the copy every carried attribute its source no longer has: an
// ACL removed from the source goes from the copy too.
std::error_code removeAttributesNotIn(int in, int out)
{
    AttributeValues source, dest;
    if (std::error_code error = readCarriedAttributes(in, source))
        return error;
    if (std::error_code error = readCarriedAttributes(out, dest))
        return error;
    for (const auto& entry : dest)
        if (!source.contains(entry.first) && ::fremovexattr(out, entry.first.c_str()) != 0 && errno != ENODATA)
            return lastError();
    return {};
}

// Owner, extended attributes, mode and times of the source on an existing
// copy, open as out. The mode is always written again: a change of owner
// clears set-id bits, and a removed ACL leaves its mask in the group bits.
std::error_code mirrorAttributes(int in, int out, bool isFolder, const CopySettings& settings)
{
    struct stat source, dest;
    if (::fstat(in, &source) != 0)
        return lastError();
    if (settings.keepAttributes)
        if (std::error_code error = removeAttributesNotIn(in, out))
            return error;
    if (::fstat(out, &dest) != 0)
        return lastError();
    const NewEntry existing{.owner = dest.st_uid,
                            .group = dest.st_gid,
                            .mode = static_cast<mode_t>(~mode_t{0}),
                            .isFolder = isFolder,
                            .mayHaveInheritedAcl = false};
    return applyAttributes(in, out, source, existing, settings.keepAttributes);
}

// A link or a special file, which is not opened: owner, permission bits
// (a link has none of its own) and times, by name.
std::error_code mirrorAttributesByName(const Place& source, const Place& dest, bool isLink)
{
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    const int dir = dest.folder->fd();
    const char* name = dest.name.c_str();
    if (privileged() && ::fchownat(dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (!isLink && ::fchmodat(dir, name, copiedMode(st), 0) != 0)
        return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return {};
}

} // namespace

Difference differenceOf(const Place& source, const Place& dest)
{
    struct stat s, d;
    // What cannot be looked at is copied again, and the copy tells why it failed.
    if (::fstatat(source.folder->fd(), source.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstatat(dest.folder->fd(), dest.name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0)
        return Difference::Content;
    if ((s.st_mode & S_IFMT) != (d.st_mode & S_IFMT) || s.st_size != d.st_size || !sameTime(s.st_mtim, d.st_mtim))
        return Difference::Content;
    if (S_ISLNK(s.st_mode)) {
        if (!sameLinkTarget(source, dest))
            return Difference::Content;
        return sameOwner(s, d) ? Difference::None : Difference::Attributes;
    }
    if (!S_ISREG(s.st_mode)) {
        if (s.st_rdev != d.st_rdev)
            return Difference::Content;
        return copiedMode(s) == (d.st_mode & 07777) && sameOwner(s, d) ? Difference::None : Difference::Attributes;
    }
    const FileHandle in(openForAttributes(source));
    const FileHandle out(openForAttributes(dest));
    if (!in.valid() || !out.valid())
        return Difference::Attributes;  // the update tells why
    return sameAttributes(in.get(), out.get(), s, d) ? Difference::None : Difference::Attributes;
}

bool folderAttributesDiffer(const OpenFolder& source, const OpenFolder& dest)
{
    struct stat s, d;
    if (::fstat(source.fd(), &s) != 0 || ::fstat(dest.fd(), &d) != 0)
        return false;
    return !sameTime(s.st_mtim, d.st_mtim) || !sameAttributes(source.fd(), dest.fd(), s, d);
}

std::error_code updateAttributes(const Place& source, const Place& dest, const CopySettings& settings)
{
    struct stat st;
    if (::fstatat(dest.folder->fd(), dest.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return mirrorAttributesByName(source, dest, S_ISLNK(st.st_mode));
    const FileHandle in(openForAttributes(source));
    if (!in.valid())
        return lastError();
    const FileHandle out(openForAttributes(dest));
    if (!out.valid())
        return lastError();
    return mirrorAttributes(in.get(), out.get(), false, settings);
}

std::error_code mirrorFolderAttributes(const OpenFolder& source, const OpenFolder& dest, const CopySettings& settings)
{
    if (!folderAttributesDiffer(source, dest))
        return {};
    return mirrorAttributes(source.fd(), dest.fd(), true, settings);
}

} // namespace vantro::fso
