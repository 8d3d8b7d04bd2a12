#pragma once

// The file-system operations of the transfer, on POSIX calls. Paths are bytes:
// nothing here converts a name to text.
//
// Below the two roots of a run every operation is relative to a folder held
// open, and no link is ever followed where a folder is expected: a link
// swapped in during a run cannot lead a read or a write outside the trees,
// and no path length limit applies however deep a tree goes.

#include "disk_steps.h"
#include "large_file_gate.h"
#include "run_notes.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantro::fso {

namespace fs = std::filesystem;

// Reasons of our own, beside the system's errno values.
enum class FsError {
    SameFile = 1,        // source and destination are one file
    NotRegularFile,      // not a file, link, FIFO, socket or device: never opened
    DeviceNotAllowed,    // a device node, which only a privileged process may make
    Cancelled,           // the chunk hook asked to stop
    ChangedWhileCopied,  // the source's size or times moved under the copy
    NotAFolder,          // a link or a file where a folder was expected
    CopyMismatch,        // the copy read back from the disk differs from its source
    NoSafeRename,        // the filesystem cannot give a finished copy its name without risking another file
    CaseCollision,       // the name meets another of this run that differs from it only by case
    OutFolderItself,     // a folder of IN that is OUT's root, reached by a second path
    FolderMoved,         // a folder let go of during the walk is no longer where it was
    NameRefused,         // the destination's filesystem does not take the name (':' on FAT)
    SpecialBitsDropped,  // a note: the copy was made without its set-uid, set-gid or sticky bit
};
std::error_code make_error_code(FsError e);

// A folder held open. Shared by the walk and by the files in flight in it;
// closed when the last of them lets go.
class OpenFolder {
public:
    OpenFolder(int fd, std::string relative) : fd_(fd), relative_(std::move(relative)) {}
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int fd() const { return fd_; }
    // The path from the run's root folder: "" for the root, "a/b" below it.
    const std::string& relative() const { return relative_; }
    // Whether what is made in it inherits an ACL (it has a default ACL).
    bool passesOnAcl() const;
    // The group a file made in it gets: the folder's own where it is
    // set-group-ID, otherwise this process's.
    gid_t newFileGroup() const;
    // The device it lies on; 0 where it cannot be asked.
    dev_t device() const;

private:
    int fd_;
    std::string relative_;
    // Asked once, on first use, since most folders are never asked.
    mutable std::atomic<signed char> passesOnAcl_{-1};
    mutable std::atomic<long long> newFileGroup_{-1};
    mutable std::atomic<dev_t> device_{0};
};
using FolderRef = std::shared_ptr<const OpenFolder>;

// What tells one folder from all others, however it is reached: a second
// path, a link and a bind mount all lead to the same pair.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// Nothing when the folder cannot be asked.
std::optional<FolderIdentity> identityOf(const OpenFolder& folder);

// One name in a folder held open.
struct Place {
    FolderRef folder;
    std::string name;
};

// Opens a run's root folder; links on the way to it are followed, as the
// user typed the path.
std::error_code openRootFolder(const fs::path& path, FolderRef& folder);

// Opens a folder below one held open. A link or a file of that name gives
// FsError::NotAFolder: nothing is followed.
std::error_code openSubFolder(const FolderRef& parent, const std::string& name, FolderRef& folder);

// Opens a folder below a root held open by its relative path (as
// OpenFolder::relative gives it), refusing every link on the way and every
// step out of root; paths longer than the system's limit are taken piece by
// piece.
std::error_code openFolderBeneath(const FolderRef& root, const std::string& relative, FolderRef& folder);

// A folder that a walk far below the root lets go of while its subfolders
// are walked, so that a deep tree does not hold a descriptor a level.
struct ParkedFolder {
    FolderIdentity identity;
    std::string relative;
};

// Lets go of the walk's hold on a folder; nothing, and the hold kept, when
// the folder cannot be told apart later.
std::optional<ParkedFolder> park(FolderRef& folder);

// Takes a parked folder back as the parent ("..") of one of its subfolders,
// if that is still the same folder; FsError::FolderMoved when it is not.
std::error_code unparkFromChild(const OpenFolder& child, const ParkedFolder& parked, FolderRef& folder);

// What a file entry is, as its folder listing tells; Unknown makes the copy
// look for itself.
enum class EntryKind : unsigned char { Unknown, Regular, Symlink, Special };

struct FileEntry {
    std::string name;
    EntryKind kind = EntryKind::Unknown;
    bool operator==(const FileEntry&) const = default;
};

struct FolderListing {
    std::vector<FileEntry> files;             // regular files, links, special files
    std::vector<std::string> subFolderNames;  // real folders only, never a link
};

// Lists a folder, hidden entries included, each list sorted by name. A link
// to a folder is a file, so no link can make a walk loop.
std::error_code listFolder(const OpenFolder& folder, FolderListing& listing);

// The number of file entries, and the sorted subfolder names.
// With bytes, their sizes are added up too, at one look per file. Where
// taken is given, only the entries it takes are counted and named.
using EntryFilter = std::function<bool(const std::string& name, bool isFolder)>;
std::error_code countFolder(const OpenFolder& folder, std::int32_t& fileCount,
                            std::vector<std::string>& subFolderNames, std::int64_t* bytes = nullptr,
                            const EntryFilter& taken = {});

// Whether the folder lists the name as it is spelt. A filesystem that
// ignores case finds a name under any spelling, but lists it only under the
// one it was made with.
bool listedAsSpelt(const OpenFolder& folder, const std::string& name);

// Whether two names of a folder are one entry there, as on a filesystem that
// ignores case. FUSE drivers may even give each spelling an inode number of
// its own, so the inodes alone do not tell.
bool oneEntry(const OpenFolder& folder, const std::string& a, const std::string& b);

// Whether names in the folder compare byte for byte: a local filesystem that
// knows no case folding, or one that does but not in this folder.
bool namesCompareExactly(const OpenFolder& folder);

// Whether the folder's filesystem takes two names that differ only by case
// for one, as far as can be told without writing: a filesystem known to
// fold case, or an entry of the folder found under another spelling. A
// user-space filesystem on a block device (a stick's exFAT or NTFS driver)
// with nothing to try is taken to fold case.
bool namesFoldCase(const OpenFolder& folder);
// Whether the folder's filesystem may take names of different case for one,
// told from its kind alone, without a listing: FAT, exFAT, SMB, a folder
// that asks for case folding, a user-space filesystem on a block device.
bool mayFoldCase(const OpenFolder& folder);

// Whether the folder's filesystem refuses the name itself, as FAT and exFAT
// refuse ':', '?' or '*': the filesystem is asked, before any data is
// written, with an empty entry whose name holds the same characters, made and
// removed at once. Only names with a character that such filesystems refuse
// are asked, and never on one that takes every byte but '/'.
bool refusesName(const OpenFolder& folder, const std::string& name);
// Whether a name holds a character that FAT, exFAT or a Windows share refuses,
// or ends in a dot or a space.
bool mayBeRefused(const std::string& name);

// Removes what an earlier, killed run of this program left in the folder:
// files under its hidden temporary names, and FUSE's hidden names that a
// lost connection left as second names of a file; nothing else. Returns
// how many went.
std::size_t removeLeftoverTemporaries(const OpenFolder& folder);
// The same, from a listing of the folder just made: what is removed leaves
// the listing too.
std::size_t removeLeftoverTemporaries(const OpenFolder& folder, FolderListing& listing);

struct CopySettings;

// Creates one folder, private to its owner until finishFolder gives it its
// final mode (where attributes are kept). std::errc::file_exists means a real
// folder is already there; a file or a link of that name gives
// FsError::NotAFolder.
std::error_code createSubFolder(const OpenFolder& parent, const std::string& name, const CopySettings& settings);

// True when the path names an existing folder (a link to one counts).
bool isFolder(const fs::path& path);

// Creates the folder and every missing folder above it.
std::error_code createFolderChain(const fs::path& path);

// True when inner is the folder outer or lies below it, told by the folders'
// identities, not by their paths: links, other spellings and bind mounts
// cannot hide it. A missing inner counts where creating it would put it, so
// its nearest existing folder decides. False when outer cannot be opened.
bool isSameOrInside(const fs::path& inner, const fs::path& outer);

// True when both paths lie on one filesystem, so that a rename between them
// can work.
bool onOneFilesystem(const fs::path& a, const fs::path& b);

// True when something other than a folder exists there (a dangling link too).
bool fileExists(const Place& place);

// What a name holds, links not followed, from one look.
enum class Occupant { Nothing, File, Folder };
Occupant occupantOf(const Place& place);

// What the questions show of a file or link: its size and its time stamp
// text, from one look. Left at -1 and empty where it cannot be read.
struct FileLook {
    std::int64_t size = -1;
    std::string stamp;
};
std::error_code lookAt(const Place& place, FileLook& look);

// Called between the chunks of a large file with the bytes just copied (0
// where it is only asked whether to go on); returning false abandons it.
using ChunkHook = std::function<bool(off_t copiedBytes)>;

// Whether a file may take the place of one already at its destination.
enum class Replace { Yes, No };

class HardLinks;
class DiscardedCopies;
class FolderTurns;

// How a run writes, fixed at its start.
struct CopySettings {
    mode_t umask = 022;            // the process's, read once at the start
    uid_t owner = ::geteuid();     // who owns the files this process makes
    bool flushEachFile = false;    // the destination filesystem has no flush of its own
    HardLinks* hardLinks = nullptr;  // the run's table; without one no links are kept
    LargeFileGate* largeFileGate = nullptr;  // passed while a large file is copied; none: no limit
    bool verifyCopies = false;     // read each copy back from the disk and compare it with its source
    // Off: no owners, extended attributes, ACLs, holes, hard links or folder
    // attributes; plain data, permission bits and file times only. For
    // measuring what carrying them costs.
    bool keepAttributes = true;
    // For tests and tools: told of each step of these copies that makes data
    // durable or destroys a name. Outlives them.
    const DiskStepObserver* diskSteps = nullptr;
    // Where the copies that are never named are closed; none: at once, by
    // the thread that lets go of them. Outlives them.
    DiscardedCopies* discardedCopies = nullptr;
    // Where each change to a folder's entries is a round trip: the copies
    // take turns for them here, where a stop reaches them. None: in the
    // kernel. Outlives them.
    FolderTurns* folderTurns = nullptr;
    // A mirror's folders that were there already lose the extended
    // attributes their sources no longer have, and are left alone where they
    // are as their sources are.
    bool mirrorsAttributes = false;
    // What the run's log tells once; none: nothing is told. Outlives them.
    RunNotes* notes = nullptr;
};

// A complete copy that has no name yet: its data and attributes are written,
// and it takes its name only once its data is on the disk, so that a power
// cut never leaves a name on a file whose data did not make it. Discarded,
// leaving nothing behind, unless named.
class FinishedCopy {
public:
    struct Parts;
    explicit FinishedCopy(std::unique_ptr<Parts> parts);
    ~FinishedCopy();
    FinishedCopy(const FinishedCopy&) = delete;
    FinishedCopy& operator=(const FinishedCopy&) = delete;

    // Gives the copy its name, once a flush of its filesystem has put its
    // data on the disk (dataOnDisk), or after a flush of its own. Fails with
    // std::errc::file_exists where a name that was not to be replaced has
    // turned up meanwhile.
    std::error_code name(bool dataOnDisk = true);
    // The folder it is to be named in.
    const OpenFolder* folder() const;
    off_t size() const;
    bool replaces() const;

private:
    std::unique_ptr<Parts> parts_;
};

// A file at least this large takes the large-file gate while it is copied.
inline constexpr off_t kLargeFileBytes = off_t{8} << 20;

// What a copied source was when its copy ended, so that a move can tell
// whether it changed before the source is removed.
struct SourceState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    // What the copy wrote: the data, or only a name for a file that is on
    // the disk already.
    enum class Made { Data, LinkInRun, LinkToEarlier } made = Made::Data;
    off_t bytesWritten() const { return made == Made::Data ? size : 0; }
    // The copy lacks the source's set-uid, set-gid or sticky bit, which
    // OUT's filesystem does not keep (exFAT, FAT): copied as cp copies it.
    bool specialBitsDropped = false;
};

// Copies content, holes, permission bits, owner (where this process may set
// it; otherwise set-id bits are dropped), extended attributes, ACLs and
// times; a link is copied as a link, and a FIFO, socket or device node is
// made as a new node of its kind (FsError::DeviceNotAllowed where a device
// node may not be made). The copy appears under the destination
// name only when complete, replacing what was there unless told not to
// (std::errc::file_exists); a replaced file's content is on disk before the
// old one goes. On any failure the destination stays as it was. The hook is
// also asked once more just before the copy gets its name. A source that
// changes while it is copied gives FsError::ChangedWhileCopied.
//
// A copy gets its name only once its data is on the disk: at once after a
// flush of its own, or, where unnamed is given, later: a copy that needs no
// flush of its own is then handed back unnamed, for the caller to name after
// one flush of the whole filesystem for many files. Links, and copies on a
// filesystem that flushes file by file, are named at once. The later names
// of a file with several names wait for the first one's.
//
// Where earlier is given (its copy in an earlier backup), a source that has
// not changed since becomes a hard link to that copy, and so do the later
// names of a file whose first name did (copied->made tells).
std::error_code copyFile(const Place& source, const Place& dest, const ChunkHook& hook,
                         const CopySettings& settings, EntryKind kind = EntryKind::Unknown,
                         Replace replace = Replace::No, SourceState* copied = nullptr,
                         std::unique_ptr<FinishedCopy>* unnamed = nullptr, const Place* earlier = nullptr);

// Where a special file cannot be made in the destination by this process
// (a device node, without the privilege to make one), why; nothing where it
// can. What a dry run tells.
std::error_code whyNodeCannotBeMade(const Place& source);

// Moves a file by renaming it; fails with std::errc::file_exists when the
// destination exists, unless told to replace it. Fails with FsError::SameFile,
// touching nothing, when both names are one file. Across filesystems it
// copies instead, as copyFile does, and sets sourceLeft: the caller removes
// the source with removeMovedSource once the copy is on disk under its name.
std::error_code moveFile(const Place& source, const Place& dest, const ChunkHook& hook,
                         const CopySettings& settings, Replace replace, bool& sourceLeft,
                         SourceState& copied, std::unique_ptr<FinishedCopy>* unnamed = nullptr);

// Which file a source is, and how many names it has.
struct SourceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t names = 1;
};

// Whether the source is a regular file that a copy made now would make
// equal to its earlier copy: size, modification time, mode, owner, group,
// extended attributes and ACLs (those the earlier copy's filesystem can
// hold). Such a file is linked to its earlier copy; the dry run tells it.
// identity: which file the source is.
bool unchangedSinceEarlierCopy(const Place& source, const Place& earlier, SourceIdentity* identity = nullptr);
// Which file a name holds, links not followed; false where it cannot be seen.
bool fileIdentityOf(const Place& file, SourceIdentity& identity);
// Whether hard links from the earlier backup's folder can be made in the
// destination's filesystem, as far as can be told without making one: one
// filesystem, which is not FAT or exFAT; a user-space filesystem on a block
// device only where the earlier backup shows files with several names.
bool hardLinksLikely(const OpenFolder& earlier, const OpenFolder& dest);

// Removes a moved file's source, unless it changed since its copy ended
// (FsError::ChangedWhileCopied: it is kept).
std::error_code removeMovedSource(const Place& source, const SourceState& copied, const CopySettings& settings);

// Flushes everything written to the filesystem that holds the folder.
std::error_code flushFilesystem(const OpenFolder& folder, const CopySettings& settings);

// True when flushFilesystem cannot be relied on there (network and user-space
// filesystems), so that each file has to be flushed on its own.
bool needsFlushEachFile(const OpenFolder& folder);

// A folder's times, as a move finds them before it takes files out of it.
struct FolderTimes {
    struct timespec accessed;
    struct timespec modified;
};
std::optional<FolderTimes> timesOf(const OpenFolder& folder);

// Gives a destination folder the mode, owner, extended attributes and times
// of its source, once everything inside it is done; nothing where attributes
// are not kept. sourceTimes: the source's times from before a move emptied
// it, in place of those it has now.
std::error_code finishFolder(const OpenFolder& source, const OpenFolder& dest, const CopySettings& settings,
                             const std::optional<FolderTimes>& sourceTimes = std::nullopt);

// --- mounts (folder_identity.cpp) ---------------------------------------------

// The mount a folder's entries belong to. A bind mount of the same
// filesystem has the same device but a mount of its own, so both are asked;
// where the kernel gives no mount id the device alone decides.
struct Mount {
    dev_t device = 0;
    std::uint64_t id = 0;
    bool operator==(const Mount&) const = default;
};
std::optional<Mount> mountOf(int fd);

// Whether both folders lie in one mount: a folder of OUT where another
// filesystem is mounted, or a bind mount, is not.
bool onOneMount(const OpenFolder& a, const OpenFolder& b);

// --- a mirror ----------------------------------------------------------------

// How a file or link of OUT stands against its source, as a mirror asks.
enum class Difference {
    None,        // the same kind, size, modification time, mode, owner, extended attributes and ACL
    Attributes,  // the same data by size and modification time (a link: its target), other attributes
    Content,     // another kind, size or modification time: it is copied again
};
Difference differenceOf(const Place& source, const Place& dest);

// Whether an existing destination folder differs from its source in mode,
// owner, modification time, extended attributes or ACL.
bool folderAttributesDiffer(const OpenFolder& source, const OpenFolder& dest);

// Gives a file or link of OUT the owner, mode, extended attributes, ACL and
// times of its source, without writing its data; what the source no longer
// has goes. Only the permission bits and times where attributes are not kept.
std::error_code updateAttributes(const Place& source, const Place& dest, const CopySettings& settings);

// The same for a folder, and nothing where it is as its source is already.
std::error_code mirrorFolderAttributes(const OpenFolder& source, const OpenFolder& dest, const CopySettings& settings);


// Whether the name is one a run writes a copy under for a moment.
bool isTemporaryName(const std::string& name);

// Removes a file, a link or an empty folder of the folder; a link is removed
// itself, never what it points to. Where the folder's own mode stands in the
// way, its owner is given write access to it.
std::error_code removeName(const OpenFolder& folder, const std::string& name, bool isFolder);

// The process's umask, read without changing it.
mode_t currentUmask();

// Test seam: act as on a filesystem without unnamed files, which keeps a copy
// under a hidden temporary name until it is complete.
void setUnnamedFilesForTesting(bool allowed);

// Test seam: act as on a filesystem without RENAME_NOREPLACE, where a name
// is taken without replacing by a hard link and the old name then removed.
void setNoReplaceRenamesForTesting(bool allowed);

// Test seam: runs on each verified copy between its write and its read-back,
// given the copy's descriptor (open for reading and writing) and its name.
using VerifyTamper = std::function<void(int fd, const std::string& name)>;
void setVerifyTamperForTesting(VerifyTamper tamper);

// Closes the copies of one run that are never named. The last close of a
// copy frees its blocks, which takes seconds for a large one, and tens of
// milliseconds even for a small one where the disk is told of each freed
// block (discard): a stop that discards a batch of thousands would wait
// that long, and so would the exit of a process that still held them. Once
// the run is stopping, each is handed to a small process of its own, which
// only closes it, so that the stop shows at once and the program can end at
// once. That process ends once it has closed what it was given and the run
// has gone.
class DiscardedCopies {
public:
    // stopped tells whether the run has been asked to stop; until then a
    // copy is closed at once where it is let go of, so that the room it
    // took is free for the next file, as on a full disk.
    explicit DiscardedCopies(std::function<bool()> stopped = [] { return true; });
    ~DiscardedCopies();
    DiscardedCopies(const DiscardedCopies&) = delete;
    DiscardedCopies& operator=(const DiscardedCopies&) = delete;

    // Takes the descriptor over; from any thread.
    void close(int fd);
    // The same for a copy under a hidden temporary name in folder: once the
    // run is stopping, the closing process also removes that name, so that
    // no worker waits for the folder's lock on a slow share (a round trip
    // each, one after another). Until then it goes at once, here.
    void discard(int fd, const OpenFolder& folder, const std::string& tempName);
    // A folder the stopped run made ahead of its files that holds nothing:
    // removed by the closing process once the copies before it have gone,
    // where each removal is a round trip that the stop would wait for.
    void removeEmptyFolder(const OpenFolder& parent, const std::string& name);

private:
    struct Closer;
    std::function<bool()> stopped_;
    std::unique_ptr<Closer> closer_;
};

// The hard links among the files of one run: the first copy of a file with
// several names is copied, every later name becomes a link to that copy.
class HardLinks {
public:
    // nameSooner: asked while a later name waits for the first copy's name,
    // which may be given in a batch of many.
    explicit HardLinks(FolderRef destRoot, std::function<void()> nameSooner = {});
    ~HardLinks();
    HardLinks(const HardLinks&) = delete;
    HardLinks& operator=(const HardLinks&) = delete;

    enum class Claim {
        CopyFirst,        // the first name: copy it, then settle()
        CopyAlone,        // no link could be made to the first copy: copy this one on its own
        Linked,           // dest is now a link to the first copy
        LinkedToEarlier,  // the same, where the first name is a link to an earlier backup's copy
    };

    // How the first name ended.
    enum class FirstName { Failed, Copied, LinkedToEarlier };

    // Called by the copy of a file with several names. Waits while another
    // thread copies the first of them, until that one has its name. steps:
    // told of the link, where one is made.
    Claim claim(dev_t device, ino_t inode, const Place& dest, Replace replace, const DiskStepObserver* steps);
    // The first name has ended. Later names are linked to it by its place:
    // a filesystem may give it another inode number once it has its name
    // (a share), so the source's identity is what makes the names one
    // file. Its size and modification time (to the second, which every
    // filesystem with links keeps) show that it is still what was put there.
    void settle(dev_t device, ino_t inode, const Place& dest, const struct stat& source, FirstName outcome);

private:
    struct Table;
    std::unique_ptr<Table> table_;
};

} // namespace vantro::fso

template <>
struct std::is_error_code_enum<vantro::fso::FsError> : std::true_type {};
