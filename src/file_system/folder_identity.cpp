// Which folder a folder is, however it is reached, and whether one lies
// inside another.

#include "file_system_detail.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

std::optional<FolderIdentity> identityOfDescriptor(int fd)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

// One part of a path, taken as the kernel takes it. missing counts the parts
// below the folder held that do not exist yet: they are taken as creating
// them would make them, so that "new/.." is the folder held again.
void stepAlong(FileHandle& folder, int& missing, const fs::path& part)
{
    if (part.empty() || part == ".")
        return;
    if (missing > 0) {
        missing += part == ".." ? -1 : 1;
        return;
    }
    const int next = ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT)
        ++missing;
    else
        folder.reset(next);
}

// The nearest existing folder on the way to path, held open; invalid where
// the way is blocked (a file on it, a folder that may not be searched).
void openNearestExisting(const fs::path& path, FileHandle& folder)
{
    folder.reset(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int missing = 0;
    for (const fs::path& part : path.relative_path()) {
        if (!folder.valid())
            return;
        stepAlong(folder, missing, part);
    }
}

bool textInside(const std::string& inner, const std::string& outer)
{
    return outer == "/" || inner == outer
           || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// A line of /proc/self/mountinfo: which filesystem, which of its folders is
// mounted, and where.
struct MountEntry {
    std::string device;  // "major:minor"
    std::string root;
    std::string point;
};

bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

// The table writes a space, a tab, a newline and a backslash as \ooo.
std::string unescaped(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) && isOctalDigit(field[i + 2])
            && isOctalDigit(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::optional<std::uint64_t> mountIdOf(int fd)
{
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return st.stx_mnt_id;
}

std::optional<MountEntry> mountEntry(std::uint64_t id)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::uint64_t lineId = 0, parentId = 0;
        MountEntry entry;
        if (fields >> lineId >> parentId >> entry.device >> entry.root >> entry.point && lineId == id)
            return MountEntry{entry.device, unescaped(entry.root), unescaped(entry.point)};
    }
    return std::nullopt;
}

// Where a folder lies inside its filesystem: the same through every mount
// that shows it.
struct FilesystemPlace {
    std::string device;
    std::string path;
};

std::optional<FilesystemPlace> filesystemPlaceOf(int fd)
{
    const std::optional<std::uint64_t> id = mountIdOf(fd);
    const std::optional<MountEntry> mount = id ? mountEntry(*id) : std::nullopt;
    char seen[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), seen, sizeof seen);
    if (!mount || length <= 0 || length == sizeof seen)
        return std::nullopt;
    const std::string path(seen, static_cast<std::size_t>(length));
    if (!textInside(path, mount->point))
        return std::nullopt;
    const std::string below = path.substr(mount->point == "/" ? 0 : mount->point.size());
    if (mount->root == "/")
        return FilesystemPlace{mount->device, below.empty() ? "/" : below};
    return FilesystemPlace{mount->device, mount->root + below};
}

// The folder a run must not write into, and what it is told by.
struct OuterFolder {
    FolderIdentity identity;
    std::optional<FilesystemPlace> place;
};

// Whether the mount that holds the folder shows a folder of outer's tree,
// as a bind mount of one does. Each mount on the way is looked at once.
bool mountShowsPartOf(int fd, const OuterFolder& outer, std::optional<std::uint64_t>& lastMount)
{
    const std::optional<std::uint64_t> id = mountIdOf(fd);
    if (!outer.place || !id || id == lastMount)
        return false;
    lastMount = id;
    const std::optional<MountEntry> mount = mountEntry(*id);
    return mount && mount->device == outer.place->device && textInside(mount->root, outer.place->path);
}

// Walks from the folder up to the top, where `..` leads to itself. `..` of
// a mount's root leads to where it is mounted, as the path does.
bool chainReaches(FileHandle& folder, const OuterFolder& outer)
{
    std::optional<FolderIdentity> previous;
    std::optional<std::uint64_t> lastMount;
    for (;;) {
        const std::optional<FolderIdentity> identity = identityOfDescriptor(folder.get());
        if (!identity || identity == previous)
            return false;
        if (*identity == outer.identity || mountShowsPartOf(folder.get(), outer, lastMount))
            return true;
        previous = identity;
        folder.reset(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

} // namespace

std::optional<FolderIdentity> identityOf(const OpenFolder& folder)
{
    return identityOfDescriptor(folder.fd());
}

bool isSameOrInside(const fs::path& inner, const fs::path& outer)
{
    if (inner.empty() || outer.empty())
        return false;
    const FileHandle outerFolder(::open(outer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::optional<FolderIdentity> outerIdentity = identityOfDescriptor(outerFolder.get());
    if (!outerIdentity)
        return false;
    FileHandle innerFolder;
    openNearestExisting(inner, innerFolder);
    return chainReaches(innerFolder, {*outerIdentity, filesystemPlaceOf(outerFolder.get())});
}

bool onOneFilesystem(const fs::path& a, const fs::path& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::optional<Mount> mountOf(int fd)
{
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0)
        return std::nullopt;
    return Mount{makedev(st.stx_dev_major, st.stx_dev_minor), (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0};
}

bool onOneMount(const OpenFolder& a, const OpenFolder& b)
{
    const std::optional<Mount> first = mountOf(a.fd());
    return first && first == mountOf(b.fd());
}

} // namespace vantro::fso
