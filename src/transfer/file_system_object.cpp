#include "file_system_object.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::fso {
namespace {

std::error_code lastError()
{
    return {errno, std::system_category()};
}

class FsErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vantro.fs"; }
    std::string message(int value) const override
    {
        switch (static_cast<FsError>(value)) {
        case FsError::SameFile: return "移動元と移動先が同じファイルです";
        case FsError::NotRegularFile: return "特殊なファイル(FIFO、ソケット、デバイス)はコピーできません";
        case FsError::Cancelled: return "キャンセルされました";
        }
        return "不明なエラー";
    }
};

// A file descriptor that is closed on every way out.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle() { if (fd_ >= 0) ::close(fd_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A folder stream that is closed on every way out.
class FolderHandle {
public:
    explicit FolderHandle(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~FolderHandle() { if (dir_) ::closedir(dir_); }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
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
std::error_code readFolder(const fs::path& folder, OnEntry onEntry)
{
    FolderHandle dir(folder);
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

std::string randomTempName()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char name[40];
    std::snprintf(name, sizeof name, ".vantro-%016llx.tmp", static_cast<unsigned long long>(generator()));
    return name;
}

fs::path folderOf(const fs::path& path)
{
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Gives a finished temporary name its final name in one step.
std::error_code renameInto(const fs::path& from, const fs::path& to, Replace replace)
{
    if (replace == Replace::Yes)
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : lastError();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL)
        return lastError();
    // A filesystem without RENAME_NOREPLACE: a hard link refuses an existing
    // name just as well.
    if (::link(from.c_str(), to.c_str()) != 0)
        return lastError();
    ::unlink(from.c_str());
    return {};
}

// A new file whose data is written before it gets its name. Where the
// filesystem allows, it has no name at all until committed (O_TMPFILE), so a
// crash leaves nothing behind; elsewhere it lives under a hidden temporary
// name beside the destination. Either way it is gone unless committed.
class PendingFile {
public:
    // The file starts with the mode it will keep; the process's umask may
    // still take bits away.
    std::error_code open(const fs::path& dest, mode_t mode)
    {
        folder_ = folderOf(dest);
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd_ >= 0)
            return {};
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return lastError();
        for (int attempt = 0; attempt < 8; ++attempt) {
            tempPath_ = folder_ / randomTempName();
            fd_ = ::open(tempPath_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
            if (fd_ >= 0 || errno != EEXIST)
                break;
        }
        if (fd_ < 0) {
            tempPath_.clear();
            return lastError();
        }
        return {};
    }

    ~PendingFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!tempPath_.empty())
            ::unlink(tempPath_.c_str());
    }

    int fd() const { return fd_; }

    std::error_code commit(const fs::path& dest, Replace replace)
    {
        if (tempPath_.empty() && linkAnonymous(dest) == 0)
            return {};
        if (tempPath_.empty()) {
            // An existing destination is replaced through a temporary name,
            // since a link cannot be made over it.
            if (errno != EEXIST || replace == Replace::No)
                return lastError();
            for (int attempt = 0; attempt < 8 && tempPath_.empty(); ++attempt) {
                fs::path candidate = folder_ / randomTempName();
                if (::linkat(AT_FDCWD, procPath().c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    tempPath_ = candidate;
                else if (errno != EEXIST)
                    return lastError();
            }
            if (tempPath_.empty())
                return lastError();
        }
        if (std::error_code error = renameInto(tempPath_, dest, replace))
            return error;
        tempPath_.clear();
        return {};
    }

private:
    std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // Linux lets the opener link its own O_TMPFILE file by descriptor since
    // 6.10; older kernels want CAP_DAC_READ_SEARCH for that, and take the
    // /proc name instead.
    int linkAnonymous(const fs::path& dest) const
    {
        static std::atomic<bool> byDescriptor{true};
        if (byDescriptor.load(std::memory_order_relaxed)) {
            if (::linkat(fd_, "", AT_FDCWD, dest.c_str(), AT_EMPTY_PATH) == 0)
                return 0;
            if (errno != ENOENT && errno != EPERM)
                return -1;
            byDescriptor = false;
        }
        return ::linkat(AT_FDCWD, procPath().c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW);
    }

    fs::path folder_;
    fs::path tempPath_;  // empty while the file has no name
    int fd_ = -1;
};

// Small enough that a chunk takes a few milliseconds even when the kernel
// slows writers down, so that events get through between chunks.
constexpr std::size_t kChunkBytes = 2u << 20;

std::error_code copyByReadWrite(int in, int out, off_t done, const ChunkHook& hook)
{
    if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0)
        return lastError();
    std::vector<char> buffer(1u << 20);
    std::size_t sinceHook = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return lastError();
        if (got == 0)
            return {};
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return lastError();
            written += put;
        }
        sinceHook += static_cast<std::size_t>(got);
        if (sinceHook >= kChunkBytes) {
            sinceHook = 0;
            if (hook && !hook())
                return FsError::Cancelled;
        }
    }
}

// Copies the data with copy_file_range in chunks, the hook running between
// them; the kernel clones extents itself where the filesystem can. Where it
// cannot copy between the two files at all, read and write.
std::error_code copyData(int in, int out, off_t size, const ChunkHook& hook)
{
    off_t done = 0;
    while (done < size) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kChunkBytes, 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS))
            return copyByReadWrite(in, out, done, hook);
        if (copied < 0)
            return lastError();
        if (copied == 0)
            break;  // the file shrank while being copied
        done += copied;
        if (done < size && hook && !hook())
            return FsError::Cancelled;
    }
    return {};
}

mode_t processUmask()
{
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

// Whether the mode given at creation may have lost bits on the way.
bool modeNeedsSetting(mode_t mode)
{
    return (mode & 07000) != 0 || (mode & processUmask()) != 0;
}

std::error_code copyRegularFile(const fs::path& source, const fs::path& dest, Replace replace,
                                const ChunkHook& hook)
{
    FileHandle in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return lastError();
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return FsError::NotRegularFile;

    const mode_t mode = st.st_mode & 07777;
    PendingFile out;
    if (std::error_code error = out.open(dest, mode))
        return error;
    if (std::error_code error = copyData(in.get(), out.fd(), st.st_size, hook))
        return error;
    // Times last: writing the data would change them again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if ((modeNeedsSetting(mode) && ::fchmod(out.fd(), mode) != 0) || ::futimens(out.fd(), times) != 0)
        return lastError();
    if (hook && !hook())
        return FsError::Cancelled;
    return out.commit(dest, replace);
}

std::error_code copySymlink(const fs::path& source, const fs::path& dest, const struct stat& st,
                            Replace replace)
{
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
    if (length < 0)
        return lastError();
    if (static_cast<std::size_t>(length) >= target.size())
        return std::make_error_code(std::errc::resource_unavailable_try_again);  // changed meanwhile
    target.resize(static_cast<std::size_t>(length));

    const fs::path tempPath = folderOf(dest) / randomTempName();
    if (::symlink(target.c_str(), tempPath.c_str()) != 0)
        return lastError();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    std::error_code error;
    if (::utimensat(AT_FDCWD, tempPath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        error = lastError();
    if (!error)
        error = renameInto(tempPath, dest, replace);
    if (error)
        ::unlink(tempPath.c_str());
    return error;
}

std::error_code copyEntry(const fs::path& source, const fs::path& dest, Replace replace, const ChunkHook& hook,
                          EntryKind kind = EntryKind::Unknown)
{
    // A listed regular file is opened at once, without following a link: one
    // lookup fewer for the common case.
    if (kind == EntryKind::Regular) {
        const std::error_code error = copyRegularFile(source, dest, replace, hook);
        if (error != std::errc::too_many_symbolic_link_levels)
            return error;
        // It became a link since it was listed.
    }
    if (kind == EntryKind::Special)
        return FsError::NotRegularFile;
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0)
        return lastError();
    if (S_ISLNK(st.st_mode))
        return copySymlink(source, dest, st, replace);
    if (!S_ISREG(st.st_mode))
        return FsError::NotRegularFile;
    return copyRegularFile(source, dest, replace, hook);
}

// Across filesystems: the copy first, complete under its final name, and only
// then the source goes.
std::error_code copyThenRemove(const fs::path& source, const fs::path& dest, Replace replace,
                               const ChunkHook& hook)
{
    if (std::error_code error = copyEntry(source, dest, replace, hook))
        return error;
    return ::unlink(source.c_str()) == 0 ? std::error_code{} : lastError();
}

bool sameFile(const fs::path& a, const fs::path& b)
{
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}

} // namespace

std::error_code make_error_code(FsError e)
{
    static const FsErrorCategory category;
    return {static_cast<int>(e), category};
}

std::error_code listFolder(const fs::path& folder, FolderListing& listing)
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

std::error_code countFolder(const fs::path& folder, std::int32_t& fileCount, std::vector<std::string>& subFolderNames)
{
    fileCount = 0;
    subFolderNames.clear();
    const std::error_code error = readFolder(folder, [&](const char* name, EntryKind, bool isFolder) {
        if (isFolder)
            subFolderNames.emplace_back(name);
        else
            ++fileCount;
    });
    std::sort(subFolderNames.begin(), subFolderNames.end());
    return error;
}

bool isFolder(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code createFolder(const fs::path& path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    if (errno != EEXIST)
        return lastError();
    return isFolder(path) ? std::make_error_code(std::errc::file_exists)
                          : std::make_error_code(std::errc::not_a_directory);
}

std::error_code createFolderChain(const fs::path& path)
{
    if (path.empty())
        return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}

// The path as the file system resolves it, without a trailing separator.
std::string resolvedText(const fs::path& path, std::error_code& error)
{
    std::string text = fs::weakly_canonical(fs::absolute(path, error), error).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool isSameOrInside(const fs::path& inner, const fs::path& outer)
{
    if (inner.empty() || outer.empty())
        return false;
    std::error_code innerError, outerError;
    const std::string innerText = resolvedText(inner, innerError);
    const std::string outerText = resolvedText(outer, outerError);
    if (innerError || outerError)
        return false;
    if (outerText == "/" || innerText == outerText)
        return true;
    return innerText.size() > outerText.size() && innerText.compare(0, outerText.size(), outerText) == 0
           && innerText[outerText.size()] == '/';
}

bool onOneFilesystem(const fs::path& a, const fs::path& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

bool fileExists(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::error_code modifiedStampText(const fs::path& path, std::string& stamp)
{
    stamp.clear();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return lastError();
    struct tm local;
    if (!::localtime_r(&st.st_mtim.tv_sec, &local))
        return lastError();
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp = text;
    return {};
}

std::error_code copyFile(const fs::path& source, const fs::path& dest, const ChunkHook& hook, EntryKind kind,
                         Replace replace)
{
    return copyEntry(source, dest, replace, hook, kind);
}

std::error_code moveFile(const fs::path& source, const fs::path& dest, const ChunkHook& hook)
{
    if (std::error_code error = renameInto(source, dest, Replace::No); error != std::errc::cross_device_link)
        return error;
    return copyThenRemove(source, dest, Replace::No, hook);
}

std::error_code replaceByMove(const fs::path& source, const fs::path& dest, const ChunkHook& hook)
{
    // rename() between two names of one file succeeds and does nothing; the
    // caller would then think the source had gone.
    if (sameFile(source, dest))
        return FsError::SameFile;
    if (std::error_code error = renameInto(source, dest, Replace::Yes); error != std::errc::cross_device_link)
        return error;
    return copyThenRemove(source, dest, Replace::Yes, hook);
}

} // namespace vantro::fso
