// The entries of a folder held open, and the leftovers of a killed run
// among them.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

// A folder stream over its own copy of a folder's descriptor, closed on every
// way out.
class FolderStream {
public:
    explicit FolderStream(const OpenFolder& folder)
    {
        const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && !(dir_ = ::fdopendir(fd)))
            ::close(fd);
    }
    ~FolderStream() { if (dir_) ::closedir(dir_); }
    FolderStream(const FolderStream&) = delete;
    FolderStream& operator=(const FolderStream&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_ = nullptr;
};

bool isDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

EntryKind kindOfMode(mode_t mode)
{
    return S_ISREG(mode) ? EntryKind::Regular : S_ISLNK(mode) ? EntryKind::Symlink : EntryKind::Special;
}

// What an entry is, from its listing where the filesystem says so; links are
// never followed. A folder is reported as such through isFolder.
EntryKind entryKind(DIR* dir, const dirent* entry, bool& isFolder)
{
    mode_t mode = DTTOIF(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::Unknown;
        mode = st.st_mode;
    }
    isFolder = S_ISDIR(mode);
    return kindOfMode(mode);
}

// Calls onEntry(name, kind, isFolder) for every entry but "." and "..".
template <typename OnEntry>
std::error_code readFolder(const OpenFolder& folder, OnEntry onEntry)
{
    FolderStream dir(folder);
    if (!dir.get())
        return lastError();
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!isDot(entry->d_name)) {
            bool isFolder = false;
            const EntryKind kind = entryKind(dir.get(), entry, isFolder);
            onEntry(entry->d_name, kind, isFolder);
        }
        errno = 0;
    }
    return errno ? lastError() : std::error_code{};
}

} // namespace

std::error_code listFolder(const OpenFolder& folder, FolderListing& listing)
{
    listing = {};
    const std::error_code error = readFolder(folder, [&](const char* name, EntryKind kind, bool isFolder) {
        if (isFolder)
            listing.subFolderNames.emplace_back(name);
        else
            listing.files.push_back({name, kind});
    });
    std::sort(listing.files.begin(), listing.files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    std::sort(listing.subFolderNames.begin(), listing.subFolderNames.end());
    return error;
}

std::error_code countFolder(const OpenFolder& folder, std::int32_t& fileCount,
                            std::vector<std::string>& subFolderNames, std::int64_t* bytes, const EntryFilter& taken)
{
    fileCount = 0;
    subFolderNames.clear();
    const std::error_code error = readFolder(folder, [&](const char* name, EntryKind, bool isFolder) {
        if (taken && !taken(name, isFolder))
            return;
        if (isFolder) {
            subFolderNames.emplace_back(name);
            return;
        }
        ++fileCount;
        struct stat st;
        if (bytes && ::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            *bytes += st.st_size;
    });
    std::sort(subFolderNames.begin(), subFolderNames.end());
    return error;
}

namespace {

// FUSE keeps a file that is removed while open under a hidden name until it
// is closed; a connection lost in between leaves that name. Where it is
// also a second name of a file (a finished copy whose temporary name it
// was), it is a leftover; a file some other program still holds open has
// no other name, and stays.
bool isLostHiddenName(const OpenFolder& folder, const char* name)
{
    constexpr char kFuseHidden[] = ".fuse_hidden";
    struct stat st;
    return std::strncmp(name, kFuseHidden, sizeof kFuseHidden - 1) == 0
           && ::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool isLeftover(const OpenFolder& folder, const char* name)
{
    return isTempName(name) || isLostHiddenName(folder, name);
}

} // namespace

std::size_t removeLeftoverTemporaries(const OpenFolder& folder)
{
    std::vector<std::string> leftovers;
    readFolder(folder, [&](const char* name, EntryKind, bool isFolder) {
        if (!isFolder && isLeftover(folder, name))
            leftovers.emplace_back(name);
    });
    std::size_t removed = 0;
    for (const std::string& name : leftovers)
        removed += ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
    return removed;
}

std::size_t removeLeftoverTemporaries(const OpenFolder& folder, FolderListing& listing)
{
    std::size_t removed = 0;
    std::erase_if(listing.files, [&folder, &removed](const FileEntry& file) {
        if (!isLeftover(folder, file.name.c_str()))
            return false;
        removed += ::unlinkat(folder.fd(), file.name.c_str(), 0) == 0;
        return true;
    });
    return removed;
}

} // namespace vantro::fso
