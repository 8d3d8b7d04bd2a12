// Folders held open: the roots of a run, the folders below them, and the
// folders a deep walk lets go of and takes back.

#include "file_system_detail.h"

#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Longer relative paths are opened in pieces of at most this many bytes,
// each cut at a separator.
constexpr std::size_t kBeneathPiece = 2048;

// A symbolic link anywhere in the piece makes the kernel fail with ELOOP, and a path that would
// climb out of folder fails with EXDEV. O_PATH needs no read permission on the folder itself.
int openPieceBeneath(int folder, const std::string& piece)
{
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, piece.c_str(), &how, sizeof how));
}

} // namespace

// Returns a new descriptor the caller must close, or -1 with errno set. root stays the caller's
// and is never closed here. Each piece is opened relative to the folder the previous one reached,
// so no step can leave root.
int openBeneath(int root, const std::string& relative)
{
    if (relative.empty())
        return ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int current = root;
    std::size_t at = 0;
    while (at < relative.size()) {
        std::size_t end = relative.size();
        if (end - at > kBeneathPiece) {
            // With 5000 bytes left at offset 0 and the last separator up to index 2048 at 2040,
            // the piece is bytes 0 to 2039 and the next starts at 2041.
            end = relative.rfind('/', at + kBeneathPiece);
            // No separator in reach means a single name longer than a piece. Setting end to at
            // skips the open but still runs the cleanup below.
            if (end == std::string::npos || end <= at) {
                errno = ENAMETOOLONG;
                end = at;
            }
        }
        const int next = end > at ? openPieceBeneath(current, relative.substr(at, end - at)) : -1;
        // close may overwrite errno, which callers use to choose their error.
        const int saved = errno;
        if (current != root)
            ::close(current);
        errno = saved;
        if (next < 0)
            return -1;
        current = next;
        at = end + 1;
    }
    return current;
}

OpenFolder::~OpenFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// A set-group-ID folder hands its own group to new files; elsewhere they get the process's
// effective group. A negative value means not asked yet, and the wider type keeps that apart from
// every gid. Threads racing here merely repeat the lookup, so relaxed order is enough.
gid_t OpenFolder::newFileGroup() const
{
    long long known = newFileGroup_.load(std::memory_order_relaxed);
    if (known < 0) {
        struct stat st;
        known = ::fstat(fd_, &st) == 0 && (st.st_mode & S_ISGID) ? st.st_gid : ::getegid();
        newFileGroup_.store(known, std::memory_order_relaxed);
    }
    return static_cast<gid_t>(known);
}

// Zero stands for unknown, so a failed fstat is tried again on the next call.
dev_t OpenFolder::device() const
{
    dev_t known = device_.load(std::memory_order_relaxed);
    if (known == 0) {
        struct stat st;
        known = ::fstat(fd_, &st) == 0 ? st.st_dev : 0;
        device_.store(known, std::memory_order_relaxed);
    }
    return known;
}

bool OpenFolder::passesOnAcl() const
{
    signed char known = passesOnAcl_.load(std::memory_order_relaxed);
    if (known < 0) {
        // A null buffer of size 0 asks only for the value's length; an error counts as no default
        // ACL and is remembered.
        known = ::fgetxattr(fd_, kDefaultAcl, nullptr, 0) > 0 ? 1 : 0;
        passesOnAcl_.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// A link given as the root is followed, unlike those below it. The empty relative path marks the
// root for openSubFolder.
std::error_code openRootFolder(const fs::path& path, FolderRef& folder)
{
    folder.reset();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    folder = std::make_shared<const OpenFolder>(fd, std::string());
    return {};
}

std::error_code openSubFolder(const FolderRef& parent, const std::string& name, FolderRef& folder)
{
    folder.reset();
    const int fd = ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? make_error_code(FsError::NotAFolder) : lastError();
    // Below the root "a" stays "a"; inside it, "b" becomes "a/b".
    std::string relative = parent->relative().empty() ? name : parent->relative() + '/' + name;
    folder = std::make_shared<const OpenFolder>(fd, std::move(relative));
    return {};
}

std::error_code openFolderBeneath(const FolderRef& root, const std::string& relative, FolderRef& folder)
{
    folder.reset();
    const int fd = openBeneath(root->fd(), relative);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR || errno == EXDEV ? make_error_code(FsError::NotAFolder)
                                                                    : lastError();
    folder = std::make_shared<const OpenFolder>(fd, relative);
    return {};
}

// An existing folder gives file_exists, so callers can tell it from a name held by something else,
// a link to a folder included.
std::error_code createSubFolder(const OpenFolder& parent, const std::string& name, const CopySettings& settings)
{
    // Private while it is filled; finishFolder gives it the source's mode.
    const mode_t mode = settings.keepAttributes ? 0700 : 0777;
    if (::mkdirat(parent.fd(), name.c_str(), mode) == 0)
        return {};
    if (errno != EEXIST)
        return lastError();
    struct stat st;
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return std::make_error_code(std::errc::file_exists);
    return FsError::NotAFolder;
}

bool isFolder(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code createFolderChain(const fs::path& path)
{
    if (path.empty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}


// The identity is taken before the reference is dropped; if that fails, the folder stays held. The
// descriptor closes only once no other reference remains.
std::optional<ParkedFolder> park(FolderRef& folder)
{
    const std::optional<FolderIdentity> identity = identityOf(*folder);
    if (!identity)
        return std::nullopt;
    ParkedFolder parked{*identity, folder->relative()};
    folder.reset();
    return parked;
}

std::error_code unparkFromChild(const OpenFolder& child, const ParkedFolder& parked, FolderRef& folder)
{
    folder.reset();
    const int fd = ::openat(child.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    folder = std::make_shared<const OpenFolder>(fd, parked.relative);
    // The child may have been moved meanwhile, and ".." would then lead to a different folder.
    if (identityOf(*folder) != parked.identity) {
        folder.reset();
        return FsError::FolderMoved;
    }
    return {};
}

} // namespace vantro::fso
