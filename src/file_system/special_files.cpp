// FIFOs, sockets and device nodes, made in the destination as cp -a makes
// them: a new node of the same kind (a socket as a socket node, with no one
// listening), with the source's mode, owner, extended attributes, ACLs and
// times. None is ever opened: opening a FIFO waits for a writer, and opening
// a device can act on the device (a tape rewinds).

#include "file_system_detail.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

bool isDevice(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode);
}

// Whether the process holds CAP_MKNOD, which making a device node takes.
bool holdsMknodCapability()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> 27) & 1;
    return ::geteuid() == 0;
}

// A node is reached for its attributes through a handle that holds it
// (O_PATH, which opens nothing), by the path /proc gives that handle: the
// name it was found under may be taken by something else meanwhile, and a
// link there is never followed.
class NodeHandle {
public:
    NodeHandle(int folder, const std::string& name, const struct stat& expected)
        : fd_(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))
    {
        struct stat st;
        if (fd_.valid() && ::fstat(fd_.get(), &st) == 0 && st.st_ino == expected.st_ino
            && st.st_dev == expected.st_dev)
            path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }
    bool valid() const { return !path_.empty(); }
    const char* path() const { return path_.c_str(); }

private:
    FileHandle fd_;
    std::string path_;
};

std::error_code attributeNamesAt(const char* path, std::vector<char>& names)
{
    for (;;) {
        const ssize_t length = ::listxattr(path, nullptr, 0);
        if (length < 0)
            return errno == ENOTSUP ? std::error_code{} : lastError();
        names.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::listxattr(path, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return {};
        }
        if (errno != ERANGE)
            return lastError();
    }
}

// Every extended attribute the destination takes; as for files, those it
// cannot hold or may not be given (privileged ones) are left out.
std::error_code copyNodeAttributes(const char* from, const char* to)
{
    std::vector<char> names;
    if (std::error_code error = attributeNamesAt(from, names))
        return error;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        const ssize_t length = ::getxattr(from, name, nullptr, 0);
        if (length < 0)
            continue;  // removed meanwhile
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::getxattr(from, name, value.data(), value.size());
        if (got < 0)
            continue;
        if (::setxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 && errno != ENOTSUP
            && errno != EPERM)
            return lastError();
    }
    return {};
}

// Owner, extended attributes, mode and times, in that order, as for files.
std::error_code applyNodeAttributes(const Place& source, const struct stat& st, int folder, const std::string& temp,
                                    const CopySettings& settings)
{
    struct stat made;
    if (::fstatat(folder, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    const NodeHandle to(folder, temp, made);
    if (!to.valid())
        return lastError();
    mode_t mode = st.st_mode & 07777;
    if (settings.keepAttributes) {
        if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::chown(to.path(), st.st_uid, st.st_gid) != 0)
            mode &= ~mode_t{S_ISUID | S_ISGID};  // they would grant this user's rights
        const NodeHandle from(source.folder->fd(), source.name, st);
        if (!from.valid())
            return std::make_error_code(std::errc::resource_unavailable_try_again);  // replaced meanwhile
        if (std::error_code error = copyNodeAttributes(from.path(), to.path()))
            return error;
    }
    if (::chmod(to.path(), mode) != 0)
        return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, to.path(), times, 0) == 0 ? std::error_code{} : lastError();
}

// Makes the node under a hidden temporary name, private to its owner until
// it has its final mode.
std::error_code makeNode(int folder, const std::string& temp, const struct stat& st)
{
    if (::mknodat(folder, temp.c_str(), (st.st_mode & S_IFMT) | S_IRUSR | S_IWUSR, st.st_rdev) == 0)
        return {};
    if (errno == EPERM && isDevice(st.st_mode))
        return FsError::DeviceNotAllowed;
    return lastError();
}

} // namespace

bool mayMakeDevices()
{
    static const bool may = holdsMknodCapability();
    return may;
}

std::error_code whyNodeCannotBeMade(const Place& source)
{
    struct stat st;
    if (::fstatat(source.folder->fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isDevice(st.st_mode)
        && !mayMakeDevices())
        return FsError::DeviceNotAllowed;
    return {};
}

std::error_code copySpecialFile(const Place& source, const Place& dest, const struct stat& st, Replace replace,
                                const CopySettings& settings)
{
    const int folder = dest.folder->fd();
    const std::string temp = randomTempName();
    if (std::error_code error = makeNode(folder, temp, st)) {
        // The exFAT driver leaves an empty file under the name it refused.
        ::unlinkat(folder, temp.c_str(), 0);
        return error;
    }
    std::error_code error = applyNodeAttributes(source, st, folder, temp, settings);
    if (!error)
        error = nameTemporary(folder, temp, dest.name, replace, settings.diskSteps);
    if (error)
        ::unlinkat(folder, temp.c_str(), 0);
    return error;
}

} // namespace vantro::fso
