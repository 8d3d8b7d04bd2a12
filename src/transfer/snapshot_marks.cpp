#include "snapshot_marks.h"

#include "file_handle.h"
#include "file_system_object.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro {
namespace {

namespace fs = std::filesystem;

constexpr char kMarksFolder[] = "snapshots";
constexpr char kWithoutFailures[] = "failures=0\n";
constexpr char kWithFailures[] = "failures=1\n";

// A mark is a few bytes; anything longer is not one of ours.
constexpr std::size_t kMarkBytes = 64;

std::error_code lastError()
{
    return {errno, std::system_category()};
}

fs::path marksFolderOf(const fs::path& out)
{
    return out / kSnapshotStateFolder / kMarksFolder;
}

// An unreadable mark still marks a snapshot of ours, one that is not
// taken for whole.
bool readsWithoutFailures(int folder, const std::string& name)
{
    const FileHandle file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char text[kMarkBytes];
    const ssize_t size = file.valid() ? ::read(file.get(), text, sizeof text) : -1;
    return size >= 0 && std::string(text, static_cast<std::size_t>(size)) == kWithoutFailures;
}

std::error_code writeAll(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? std::error_code{}
                                                                                     : lastError();
}

// Written beside under a hidden name and renamed over, so that a mark is
// always whole; the folder is flushed for the rename.
std::error_code writeMark(int folder, const std::string& name, const std::string& text)
{
    const std::string temporary = "." + name + ".new";
    FileHandle file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid())
        return lastError();
    std::error_code error = writeAll(file.get(), text);
    if (!error && ::fsync(file.get()) != 0)
        error = lastError();
    if (!file.close() && !error)
        error = lastError();
    if (!error && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        error = lastError();
    if (error) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    return ::fsync(folder) == 0 ? std::error_code{} : lastError();
}

// FNV-1a: a short name that tells one IN from another, the same on every run.
std::uint64_t hashOf(const std::string& bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

bool renameFeatureMissing(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A FUSE driver of a stick may have no RENAME_NOREPLACE; it gets a look
// first, which is safe while this run holds OUT's lock.
std::error_code renameWithoutReplacing(int folder, const std::string& from, const std::string& to)
{
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (!renameFeatureMissing(errno))
        return lastError();
    struct stat st;
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::make_error_code(std::errc::file_exists);
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? std::error_code{} : lastError();
}

} // namespace

std::map<std::string, bool> snapshotMarks(const fs::path& out)
{
    std::map<std::string, bool> marks;
    fso::FolderRef folder;
    fso::FolderListing listing;
    if (fso::openRootFolder(marksFolderOf(out), folder) || fso::listFolder(*folder, listing))
        return marks;
    for (const fso::FileEntry& entry : listing.files)
        if (!entry.name.starts_with('.'))
            marks[entry.name] = !readsWithoutFailures(folder->fd(), entry.name);
    return marks;
}

std::error_code markSnapshot(const fs::path& out, const std::string& name, bool withFailures)
{
    const fs::path marks = marksFolderOf(out);
    if (const std::error_code error = fso::createFolderChain(marks))
        return error;
    const FileHandle folder(::open(marks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return lastError();
    return writeMark(folder.get(), name, withFailures ? kWithFailures : kWithoutFailures);
}

void unmarkSnapshot(const fs::path& out, const std::string& name)
{
    const FileHandle folder(::open(marksFolderOf(out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid() && ::unlinkat(folder.get(), name.c_str(), 0) == 0)
        ::fsync(folder.get());
}

std::string unfinishedSnapshotOf(const fs::path& in)
{
    std::error_code ignored;
    fs::path absolute = fs::weakly_canonical(fs::absolute(in, ignored), ignored);
    if (absolute.empty())
        absolute = fs::absolute(in, ignored).lexically_normal();
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hashOf(absolute.native())));
    return std::string(kSnapshotStateFolder) + "/unfinished-" + key;
}

std::error_code nameSnapshot(const fs::path& out, const std::string& unfinished, const std::string& name)
{
    const FileHandle folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return lastError();
    if (const std::error_code error = renameWithoutReplacing(folder.get(), unfinished, name))
        return error;
    // Both folders change: OUT gains the name, the state folder loses one.
    const FileHandle state(::openat(folder.get(), kSnapshotStateFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (state.valid())
        ::fsync(state.get());
    return ::fsync(folder.get()) == 0 ? std::error_code{} : lastError();
}

} // namespace vantro
