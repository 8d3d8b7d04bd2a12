#include "destination_names.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

namespace vantro {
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

bool foldsCase(int fd)
{
    unsigned int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL);
}

// Whether names in the folder compare byte for byte: a local filesystem that
// knows no case folding, or one that does but not in this folder.
bool namesCompareExactly(const fso::OpenFolder& folder)
{
    struct statfs info {};
    if (::fstatfs(folder.fd(), &info) != 0)
        return false;
    return isExactByDefault(static_cast<unsigned long>(info.f_type)) && !foldsCase(folder.fd());
}

} // namespace

DestinationNames::DestinationNames(const fso::OpenFolder& folder)
{
    if (!namesCompareExactly(folder)) {
        fso::removeLeftoverTemporaries(folder);
        return;
    }
    fso::FolderListing listing;
    if (fso::listFolder(folder, listing))
        return;
    fso::removeLeftoverTemporaries(folder, listing);
    files_.reserve(listing.files.size());
    for (fso::FileEntry& file : listing.files)
        files_.insert(std::move(file.name));
    folders_.insert(listing.subFolderNames.begin(), listing.subFolderNames.end());
    listed_ = true;
}

fso::Occupant DestinationNames::occupantOf(const fso::Place& place) const
{
    if (!listed_)
        return fso::occupantOf(place);
    if (files_.contains(place.name))
        return fso::Occupant::File;
    return folders_.contains(place.name) ? fso::Occupant::Folder : fso::Occupant::Nothing;
}

} // namespace vantro
