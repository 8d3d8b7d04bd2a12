// What a destination's filesystem makes of names and links: names compared
// byte for byte, or with case folded, as FAT, exFAT and shares do; hard
// links or none.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// Filesystems whose names are bytes, unless a folder asks for case folding.
bool isExactByDefault(unsigned long type)
{
    switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
        return true;
    default:
        return false;
    }
}

// Filesystems that take names of different case for one.
bool foldsByDefault(unsigned long type)
{
    switch (type) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0xFF534D42:  // SMB
    case 0xFE534D42:  // SMB2
        return true;
    default:
        return false;
    }
}

bool foldsCaseHere(int fd)
{
    unsigned int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL);
}

unsigned long typeOf(const OpenFolder& folder)
{
    struct statfs info {};
    return ::fstatfs(folder.fd(), &info) == 0 ? static_cast<unsigned long>(info.f_type) : 0;
}

// The name with the case of its ASCII letters swapped; unchanged where it
// has none.
std::string swappedCase(std::string name)
{
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Whether the device of a user-space filesystem is a block device, as for a
// stick's driver (fuseblk), rather than a network share.
bool onBlockDevice(const OpenFolder& folder)
{
    struct stat st;
    if (::fstat(folder.fd(), &st) != 0)
        return false;
    // fuseblk reports the block device's own number as the filesystem's.
    return major(st.st_dev) != 0;
}

constexpr unsigned long kFuse = 0x65735546;

} // namespace

bool hardLinksLikely(const OpenFolder& earlier, const OpenFolder& dest)
{
    struct stat earlierState, destState;
    if (::fstat(earlier.fd(), &earlierState) != 0 || ::fstat(dest.fd(), &destState) != 0
        || earlierState.st_dev != destState.st_dev)
        return false;
    const unsigned long type = typeOf(dest);
    if (type == 0x4d44 || type == 0x2011BAB0)
        return false;
    if (type != kFuse || !onBlockDevice(dest))
        return true;
    FolderListing listing;
    if (listFolder(earlier, listing))
        return false;
    return std::any_of(listing.files.begin(), listing.files.end(), [&](const FileEntry& file) {
        struct stat st;
        return ::fstatat(earlier.fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink > 1;
    });
}

bool listedAsSpelt(const OpenFolder& folder, const std::string& name)
{
    FolderListing listing;
    if (listFolder(folder, listing))
        return true;  // cannot tell: take it as a name of its own
    const auto& files = listing.files;
    const auto& folders = listing.subFolderNames;
    return std::any_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.name == name; })
           || std::find(folders.begin(), folders.end(), name) != folders.end();
}

bool oneEntry(const OpenFolder& folder, const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (::fstatat(folder.fd(), a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstatat(folder.fd(), b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) || !listedAsSpelt(folder, a);
}

bool mayBeRefused(const std::string& name)
{
    const bool oddCharacter = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos;
    });
    return oddCharacter || (!name.empty() && (name.back() == '.' || name.back() == ' '));
}

bool refusesName(const OpenFolder& folder, const std::string& name)
{
    static constexpr char kProbePrefix[] = ".vantro-name-";
    const std::string probe = kProbePrefix + name;
    if (!mayBeRefused(name) || probe.size() > 255 || namesCompareExactly(folder))
        return false;
    const int fd = ::openat(folder.fd(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlinkat(folder.fd(), probe.c_str(), 0);
        return false;
    }
    // exFAT through FUSE says ENOENT, FAT EINVAL; anything else (no room, a
    // read-only disk) is the copy's own to tell.
    return errno == ENOENT || errno == EINVAL || errno == EILSEQ;
}

bool namesCompareExactly(const OpenFolder& folder)
{
    return isExactByDefault(typeOf(folder)) && !foldsCaseHere(folder.fd());
}

bool mayFoldCase(const OpenFolder& folder)
{
    const unsigned long type = typeOf(folder);
    return foldsByDefault(type) || (isExactByDefault(type) && foldsCaseHere(folder.fd()))
           || (type == kFuse && onBlockDevice(folder));
}

bool namesFoldCase(const OpenFolder& folder)
{
    const unsigned long type = typeOf(folder);
    if (foldsByDefault(type) || (isExactByDefault(type) && foldsCaseHere(folder.fd())))
        return true;
    if (isExactByDefault(type))
        return false;
    FolderListing listing;
    if (!listFolder(folder, listing)) {
        std::vector<std::string> names = listing.subFolderNames;
        for (const FileEntry& file : listing.files)
            names.push_back(file.name);
        for (const std::string& name : names) {
            const std::string other = swappedCase(name);
            if (other == name)
                continue;
            struct stat st;
            return ::fstatat(folder.fd(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
    }
    return type == kFuse && onBlockDevice(folder);
}

} // namespace vantro::fso
