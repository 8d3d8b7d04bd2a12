/*
 * Remembers one file by the device and inode of both it and its folder, so that leaveOut can erase
 * its entry from a listing of that same folder.
 */
#include "own_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace vantro {

OwnFile::OwnFile(const std::filesystem::path& path)
{
    if (path.empty())
        return;
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    struct stat file, folder;
    // The file's own link is not followed, as in leaveOut, but its folder's links are. On failure
    // folder_ stays empty, which makes leaveOut do nothing.
    if (::lstat(absolute.c_str(), &file) != 0 || ::stat(absolute.parent_path().c_str(), &folder) != 0)
        return;
    folder_ = fso::FolderIdentity{folder.st_dev, folder.st_ino};
    name_ = absolute.filename().native();
    device_ = file.st_dev;
    inode_ = file.st_ino;
}

void OwnFile::leaveOut(const fso::OpenFolder& folder, fso::FolderListing& listing) const
{
    if (!folder_ || fso::identityOf(folder) != folder_)
        return;
    auto& files = listing.files;
    const auto it = std::find_if(files.begin(), files.end(), [&](const fso::FileEntry& f) { return f.name == name_; });
    struct stat st;
    if (it != files.end() && ::fstatat(folder.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && st.st_dev == device_ && st.st_ino == inode_)
        files.erase(it);
}

} // namespace vantro
