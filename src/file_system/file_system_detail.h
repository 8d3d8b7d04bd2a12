#pragma once

// What the files of the file system layer share among themselves. The rest
// of the program includes file_system_object.h only.

#include "file_handle.h"
#include "file_system_object.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vantro::fso {

// errno as an error code; to be called right after the failed call, before
// anything else can change errno.
inline std::error_code lastError()
{
    return {errno, std::system_category()};
}

inline bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// --- switches (file_system_switches.cpp) -------------------------------------

// Whether a copy may be made as a file without a name (O_TMPFILE).
bool unnamedFilesAllowed();
// Whether a rename may refuse to replace by itself (RENAME_NOREPLACE).
bool noReplaceRenamesAllowed();

// Tells the run's observer, if any, of a step that makes data durable or
// destroys a name.
inline void report(const DiskStepObserver* steps, DiskStep step, const std::string& name)
{
    if (steps && *steps)
        (*steps)(step, name);
}

// --- temporary names (temporary_names.cpp) -----------------------------------

// A fresh hidden name for a file on its way to its real one.
std::string randomTempName();
// True for a name randomTempName could have given.
bool isTempName(const char* name);

// --- links (link_attributes.cpp) ---------------------------------------------

// Whether setting a link's own times in the folder would set them on what it
// points to instead (sshfs), as a probe there showed once per filesystem.
bool linkAttributesReachTarget(int folder);
// Gives a new link the owner (where we may) and times of its source, on
// the link itself; where they would reach its target instead, it keeps
// those it was made with, and the run's notes say so.
std::error_code setLinkAttributes(int folder, const std::string& name, const struct stat& st,
                                  const CopySettings& settings);

// --- folders (open_folders.cpp) ----------------------------------------------

// A descriptor of the folder at relative below root, or -1 with errno set.
// No link is followed and no step leads out of root.
int openBeneath(int root, const std::string& relative);

// The extended attribute that holds a folder's default ACL.
inline constexpr char kDefaultAcl[] = "system.posix_acl_default";

// --- renames (rename_no_replace.cpp) -----------------------------------------

// Renames an entry; links are not followed. What has the name to is replaced
// only with Replace::Yes; otherwise that fails with std::errc::file_exists,
// in the safest way the filesystem allows. toDevice: toDir's device where the
// caller knows it, which spares a look at the folder; 0 otherwise.
std::error_code renameEntry(int fromDir, const std::string& from, int toDir, const std::string& to,
                            Replace replace, dev_t toDevice = 0);
// Whether the two names, links not followed, are one file.
bool sameEntry(int dirA, const char* a, int dirB, const char* b);
// Gives a finished temporary in folder its final name in one step, and
// reports it as committed or replaced.
std::error_code nameTemporary(int folder, const std::string& temp, const std::string& name, Replace replace,
                              const DiskStepObserver* steps, dev_t device = 0);

// --- data (data_copy.cpp) ----------------------------------------------------

// Copies the file's data, holes as holes where asked; the hook runs between
// the chunks of a large file.
std::error_code copyData(int in, int out, const struct stat& st, const ChunkHook& hook, bool keepHoles);

// --- read-back (copy_read_back.cpp) ------------------------------------------

// Reads a finished copy back from the disk, not from the page cache, and
// compares it with its source: FsError::CopyMismatch where the two differ.
// Where the source has holes, the copy is only read where it holds data.
// The copy's descriptor must be open for reading; the hook runs between
// the chunks of a large file.
std::error_code readBackAndCompare(int source, int copy, off_t size, const std::string& name,
                                   const ChunkHook& hook);

// --- attributes (attributes.cpp) ---------------------------------------------

// The names of a file's extended attributes, POSIX ACLs among them, one after
// another, each ended by a zero byte. Empty where the filesystem has none.
std::error_code attributeNames(int fd, std::vector<char>& names);
std::error_code attributeValue(int fd, const char* name, std::vector<char>& value);

// A new file or folder as it is before it takes its source's attributes.
struct NewEntry {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // its permission bits now
    bool isFolder = false;
    bool mayHaveInheritedAcl = false;  // its folder may have passed an ACL on to it
};

// Gives a new file or folder the attributes of its source; only the
// permission bits and times where attributes are not kept. Where the
// filesystem refuses the set-uid, set-gid or sticky bit, the rest of the
// mode is kept and specialBitsDropped (if given) says so.
std::error_code applyAttributes(int in, int out, const struct stat& source, const NewEntry& made,
                                bool keepAttributes, bool* specialBitsDropped = nullptr);

// --- earlier backups (previous_links.cpp) ------------------------------------

// Makes dest a hard link to the earlier backup's copy where the source (in,
// as st tells) is unchanged since; linked says whether it did. Nothing is
// done where it changed or the filesystem takes no link there; an error
// where the link failed for another reason (dest exists).
std::error_code linkUnchangedToEarlier(int in, const struct stat& st, const Place& earlier, const Place& dest,
                                       const CopySettings& settings, bool& linked);

// --- special files (special_files.cpp) --------------------------------------

// Makes a FIFO, socket or device node like the source (st) under the
// destination name, with its attributes; nothing is opened.
std::error_code copySpecialFile(const Place& source, const Place& dest, const struct stat& st, Replace replace,
                                const CopySettings& settings);
// Whether this process may make device nodes.
bool mayMakeDevices();

// --- commits (commit.cpp) ----------------------------------------------------

// A new file whose data is written before it gets its name. Where the
// filesystem allows, it has no name at all until committed (O_TMPFILE), so a
// crash leaves nothing behind; elsewhere it lives under a hidden temporary
// name beside the destination, which the next run into that folder removes.
// Either way it is gone unless committed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // The file starts with at most the permission bits it will keep; the
    // process's umask may take more away. A file that is read back before it
    // is committed is opened for reading too. Its steps are told to the
    // settings' observer; uncommitted, it goes to their discarded copies.
    // A stop that comes before its turn to make a temporary name leaves
    // nothing made (FsError::Cancelled).
    std::error_code open(const Place& dest, mode_t mode, const CopySettings& settings);
    int fd() const { return fd_; }

    // A name is given only to data that is on the disk, so that a power cut
    // leaves under each name its whole old content or its whole new one:
    // the data is flushed here unless a flush of the whole filesystem has
    // just done that. A replace goes through a hidden temporary name, since a
    // link cannot be made over an existing one; it exists only for the
    // moment between two calls. Where the folder's changes take turns, a
    // stop that comes before the copy's turn leaves it unnamed
    // (FsError::Cancelled).
    std::error_code commit(const std::string& name, Replace replace, bool dataOnDisk);
    const OpenFolder* folder() const { return folder_.get(); }
    ino_t inode() const;

private:
    std::string procPath() const;
    int linkAnonymous(const std::string& name) const;
    std::error_code linkUnderTempName();
    std::error_code closeBeforeNaming();
    std::error_code flushData(const std::string& name) const;

    FolderRef folder_;
    const DiskStepObserver* steps_ = nullptr;
    DiscardedCopies* discarded_ = nullptr;
    FolderTurns* turns_ = nullptr;
    std::string tempName_;  // empty while the file has no name
    int fd_ = -1;
    bool committed_ = false;
};

// --- hard links (hard_links.cpp) ---------------------------------------------

// Settles a claimed hard link on every way out: as committed once the first
// copy has its name, as failed when it goes without one.
class LinkClaim {
public:
    LinkClaim(HardLinks& links, const struct stat& st, Place dest);
    ~LinkClaim();
    LinkClaim(const LinkClaim&) = delete;
    LinkClaim& operator=(const LinkClaim&) = delete;

    void committed() { outcome_ = HardLinks::FirstName::Copied; }
    void linkedToEarlier() { outcome_ = HardLinks::FirstName::LinkedToEarlier; }

private:
    HardLinks& links_;
    const struct stat source_;
    const Place dest_;
    HardLinks::FirstName outcome_ = HardLinks::FirstName::Failed;
};

// --- what a finished copy holds (commit.cpp) ---------------------------------

struct FinishedCopy::Parts {
    PendingFile file;
    std::string name;
    Replace replace = Replace::No;
    off_t size = 0;
    // The first copy of a file with several names: the later names wait
    // for this one's.
    std::optional<LinkClaim> claim;
};

} // namespace vantro::fso
