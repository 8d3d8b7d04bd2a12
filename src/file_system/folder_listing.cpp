// The entries of a folder held open, and the leftovers of a killed run
// among them.

#include "file_system_detail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

constexpr char kFuseHidden[] = ".fuse_hidden";

bool isFuseHidden(const std::string& name)
{
    return name.starts_with(kFuseHidden);
}

bool onFuse(const OpenFolder& folder)
{
    struct statfs info;
    return ::fstatfs(folder.fd(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

// Whether two files hold the same bytes, read side by side.
bool sameBytes(int a, int b, off_t size)
{
    constexpr std::size_t kChunk = 64 << 10;
    std::vector<char> left(kChunk), right(kChunk);
    for (off_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, kChunk));
        if (::pread(a, left.data(), want, at) != static_cast<ssize_t>(want)
            || ::pread(b, right.data(), want, at) != static_cast<ssize_t>(want)
            || std::memcmp(left.data(), right.data(), want) != 0)
            return false;
        at += static_cast<off_t>(want);
    }
    return true;
}

// Whether the file beside a hidden name is the same as the file under it:
// size, modification time and every byte.
bool sameAsSibling(const OpenFolder& folder, const struct stat& hidden, const std::string& name,
                   const std::string& sibling)
{
    struct stat st;
    if (::fstatat(folder.fd(), sibling.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
        || st.st_size != hidden.st_size || !sameTime(st.st_mtim, hidden.st_mtim))
        return false;
    FileHandle a(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    FileHandle b(::openat(folder.fd(), sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return a.get() >= 0 && b.get() >= 0 && sameBytes(a.get(), b.get(), st.st_size);
}

// The names of a folder's files, listed only once a hidden name asks for
// the files beside it: a listing that holds none costs nothing more.
class Siblings {
public:
    explicit Siblings(std::function<std::vector<std::string>()> list) : list_(std::move(list)) {}
    const std::vector<std::string>& names()
    {
        if (!listed_)
            names_ = list_();
        listed_ = true;
        return names_;
    }

private:
    std::function<std::vector<std::string>()> list_;
    std::vector<std::string> names_;
    bool listed_ = false;
};

// FUSE keeps a file that is removed while open under a hidden name until it
// is closed; a connection lost in between leaves that name. Where it is
// also a second name of a file (a finished copy whose temporary name it
// was), it is a leftover; a file some other program still holds open has
// no other name, and stays. sshfs shows every name with a link count of
// one: there a second name is known by a file beside it that is the same
// to the byte, so that nothing goes with it that is not kept there.
bool isLostHiddenName(const OpenFolder& folder, const std::string& name, Siblings& siblings)
{
    struct stat st;
    if (!isFuseHidden(name) || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(st.st_mode))
        return false;
    if (st.st_nlink > 1)
        return true;
    if (!onFuse(folder))
        return false;
    const std::vector<std::string>& names = siblings.names();
    return std::any_of(names.begin(), names.end(), [&](const std::string& sibling) {
        return !isFuseHidden(sibling) && !isTempName(sibling.c_str()) && sameAsSibling(folder, st, name, sibling);
    });
}

// What is to go among the names that may be leftovers.
std::vector<std::string> leftoversAmong(const OpenFolder& folder, const std::vector<std::string>& candidates,
                                        Siblings& siblings)
{
    std::vector<std::string> leftovers;
    for (const std::string& name : candidates)
        if (isTempName(name.c_str()) || isLostHiddenName(folder, name, siblings))
            leftovers.push_back(name);
    return leftovers;
}

bool mayBeLeftover(const char* name)
{
    return isTempName(name) || std::strncmp(name, kFuseHidden, sizeof kFuseHidden - 1) == 0;
}

std::size_t removeAll(const OpenFolder& folder, const std::vector<std::string>& leftovers)
{
    std::size_t removed = 0;
    for (const std::string& name : leftovers)
        removed += ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
    return removed;
}

} // namespace

std::size_t removeLeftoverTemporaries(const OpenFolder& folder)
{
    std::vector<std::string> candidates;
    readFolder(folder, [&](const char* name, EntryKind, bool isFolder) {
        if (!isFolder && mayBeLeftover(name))
            candidates.emplace_back(name);
    });
    Siblings siblings([&folder] {
        std::vector<std::string> names;
        readFolder(folder, [&](const char* name, EntryKind, bool isFolder) {
            if (!isFolder)
                names.emplace_back(name);
        });
        return names;
    });
    return removeAll(folder, leftoversAmong(folder, candidates, siblings));
}

std::size_t removeLeftoverTemporaries(const OpenFolder& folder, FolderListing& listing)
{
    std::vector<std::string> candidates;
    for (const FileEntry& file : listing.files)
        if (mayBeLeftover(file.name.c_str()))
            candidates.push_back(file.name);
    if (candidates.empty())
        return 0;
    Siblings siblings([&listing] {
        std::vector<std::string> names;
        for (const FileEntry& file : listing.files)
            names.push_back(file.name);
        return names;
    });
    const std::vector<std::string> leftovers = leftoversAmong(folder, candidates, siblings);
    std::erase_if(listing.files, [&leftovers](const FileEntry& file) {
        return std::find(leftovers.begin(), leftovers.end(), file.name) != leftovers.end();
    });
    return removeAll(folder, leftovers);
}

} // namespace vantro::fso
