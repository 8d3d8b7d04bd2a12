/*
 * Keeps the marks and names of dated snapshots as plain directory entries of OUT, so the file
 * names themselves hold all the state. The functions that change OUT open it once and work
 * relative to that descriptor, then fsync the folder so that the changed entries reach the disk.
 * Reading goes through a folder listing instead and turns the mark names back into snapshot names.
 * The unfinished folder's name is computed from IN alone, without touching OUT.
 */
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

// This prefix also begins the longer one below, so a reader must test for the longer one first.
constexpr std::string_view kEnded = ".vantro-ended-";
constexpr std::string_view kEndedWithFailures = ".vantro-ended-with-failures-";

// Call it straight after the failed call, before another one can change errno.
std::error_code lastError()
{
    return {errno, std::system_category()};
}

std::string markOf(const std::string& name, bool withFailures)
{
    return std::string(withFailures ? kEndedWithFailures : kEnded) + name;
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
    // A symbolic link counts as taken even when its target is gone, since the link itself is
    // looked at.
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::make_error_code(std::errc::file_exists);
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? std::error_code{} : lastError();
}

FileHandle openOut(const fs::path& out)
{
    return FileHandle(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

std::map<std::string, bool> snapshotMarks(const fs::path& out)
{
    std::map<std::string, bool> marks;
    fso::FolderRef folder;
    fso::FolderListing listing;
    if (fso::openRootFolder(out, folder) || fso::listFolder(*folder, listing))
        return marks;
    // A run killed while it renewed a mark may leave both; either says that
    // a run ended, and the one without failures is taken.
    for (const fso::FileEntry& entry : listing.files) {
        // The order of the listing does not matter: try_emplace never overwrites a false already
        // there, while the plain mark's assignment overwrites a true.
        const std::string_view name = entry.name;
        if (name.starts_with(kEndedWithFailures))
            marks.try_emplace(std::string(name.substr(kEndedWithFailures.size())), true);
        else if (name.starts_with(kEnded))
            marks[std::string(name.substr(kEnded.size()))] = false;
    }
    return marks;
}

std::error_code markSnapshot(const fs::path& out, const std::string& name, bool withFailures)
{
    const FileHandle folder = openOut(out);
    if (!folder.valid())
        return lastError();
    const std::string mark = markOf(name, withFailures);
    // Without O_EXCL, a mark that is already there is simply opened again. The opposite mark goes
    // only after this one exists, so a run killed in between leaves two marks rather than none.
    const FileHandle file(
        ::openat(folder.get(), mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid())
        return lastError();
    ::unlinkat(folder.get(), markOf(name, !withFailures).c_str(), 0);
    return ::fsync(folder.get()) == 0 ? std::error_code{} : lastError();
}

void unmarkSnapshot(const fs::path& out, const std::string& name)
{
    const FileHandle folder = openOut(out);
    if (!folder.valid())
        return;
    for (const bool withFailures : {false, true})
        ::unlinkat(folder.get(), markOf(name, withFailures).c_str(), 0);
    ::fsync(folder.get());
}

std::string unfinishedSnapshotOf(const fs::path& in)
{
    std::error_code ignored;
    // Resolving links and dots gives different spellings of one existing folder the same key.
    fs::path absolute = fs::weakly_canonical(fs::absolute(in, ignored), ignored);
    if (absolute.empty())
        absolute = fs::absolute(in, ignored).lexically_normal();
    // Sixteen hex digits, zero-padded, and the terminating null.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hashOf(absolute.native())));
    return std::string(".vantro-unfinished-") + key;
}

std::error_code nameSnapshot(const fs::path& out, const std::string& unfinished, const std::string& name)
{
    const FileHandle folder = openOut(out);
    if (!folder.valid())
        return lastError();
    if (const std::error_code error = renameWithoutReplacing(folder.get(), unfinished, name))
        return error;
    // An error here comes after the rename, so the folder may already bear its dated name.
    return ::fsync(folder.get()) == 0 ? std::error_code{} : lastError();
}

} // namespace vantro
