#include "tree_transfer.h"

#include "case_fold.h"
#include "destination_names.h"
#include "display_text.h"
#include "durable_run.h"
#include "exclusions.h"
#include "file_system_object.h"
#include "file_work_queue.h"
#include "path_text.h"
#include "progress_texts.h"
#include "worker_count.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace vantro::Module1 {
namespace {

namespace fs = std::filesystem;
using fso::FolderRef;
using fso::OpenFolder;
using fso::Place;

// One folder of the walk: where it is read from and where it is written to.
// dest is empty where the destination folder could not be made or opened;
// destError then says why, and every file and folder below fails with it.
struct FolderPair {
    std::string path;  // the source folder, for texts and the failure list
    FolderRef source;
    FolderRef dest;
    std::error_code destError;
    // Its destination is one that this run entered for a source folder of
    // another name (X and x on a filesystem that ignores case), or lies
    // below such a one: a destination file there may be one this run wrote.
    bool meetsCaseTwin = false;
    int depth = 0;  // 0 for the folder the walk starts at
    // The same folder in an earlier backup, where files may be linked to.
    FolderRef previous;
};

// Levels of the walk that keep their folders open all the time. A folder
// further down lets go of both while its subfolders are walked and takes
// them back through "..", so that a tree of any depth fits within the
// descriptor limit, while a tree of usual depth pays nothing for it.
constexpr int kLevelsHeldOpen = 32;

struct ParkedPair {
    fso::ParkedFolder source;
    fso::ParkedFolder dest;
};

// Lets go of the parent's folders while the child, which holds its own,
// is walked.
std::optional<ParkedPair> parkParent(FolderPair& parent, const FolderPair& child)
{
    if (parent.depth < kLevelsHeldOpen || !child.dest || !parent.dest)
        return std::nullopt;
    FolderRef source = parent.source, dest = parent.dest;
    std::optional<fso::ParkedFolder> parkedSource = fso::park(source);
    std::optional<fso::ParkedFolder> parkedDest = fso::park(dest);
    if (!parkedSource || !parkedDest)
        return std::nullopt;
    parent.source.reset();
    parent.dest.reset();
    return ParkedPair{std::move(*parkedSource), std::move(*parkedDest)};
}

// Takes the parent's folders back from the child. A folder that is no longer
// the one let go of is not entered again: the parent's walk ends there, or
// what it still had to write fails with the reason.
void unparkParent(FolderPair& parent, const FolderPair& child, const ParkedPair& parked)
{
    const auto unpark = [&parent](const FolderRef& childFolder, const fso::ParkedFolder& parkedFolder,
                                  FolderRef& folder) {
        const std::error_code error = childFolder ? fso::unparkFromChild(*childFolder, parkedFolder, folder)
                                                  : fso::FsError::FolderMoved;
        if (error)
            parent.destError = error;
    };
    unpark(child.source, parked.source, parent.source);
    unpark(child.dest, parked.dest, parent.dest);
    if (!parent.source)
        parent.dest.reset();
}

using fso::FolderIdentity;

// What lies below a folder that could not be made: nothing can be made there
// either.
std::error_code errorBelow(std::error_code folderError)
{
    return folderError == fso::FsError::NotAFolder ? folderError
                                                     : std::make_error_code(std::errc::no_such_file_or_directory);
}

// For each file of a listing, the earlier file whose name differs from its
// own only by case (a.txt for A.txt), or -1.
std::vector<long> earlierCaseTwins(const std::vector<fso::FileEntry>& files)
{
    std::vector<long> twins(files.size(), -1);
    std::unordered_map<std::string, long> first;
    first.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [it, inserted] = first.try_emplace(foldCase(files[i].name), static_cast<long>(i));
        if (!inserted)
            twins[i] = it->second;
    }
    return twins;
}

// Whether the folder lists the name as it is spelt. A filesystem that
// ignores case finds a name under any spelling, but lists it only under the
// one it was made with. FUSE drivers may even give each spelling an inode
// number of its own, so the inodes alone do not tell.
bool listedAsSpelt(const OpenFolder& folder, const std::string& name)
{
    fso::FolderListing listing;
    if (fso::listFolder(folder, listing))
        return true;  // cannot tell: take it as a name of its own
    const auto& files = listing.files;
    const auto& folders = listing.subFolderNames;
    return std::any_of(files.begin(), files.end(), [&](const fso::FileEntry& f) { return f.name == name; })
           || std::find(folders.begin(), folders.end(), name) != folders.end();
}

// Whether two names of a folder are one entry there, as on a filesystem that
// ignores case.
bool oneEntry(const OpenFolder& folder, const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (::fstatat(folder.fd(), a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0
        || ::fstatat(folder.fd(), b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) || !listedAsSpelt(folder, a);
}

// Where names differing only by case meet in one destination, a file this
// run wrote there is never replaced by, nor mistaken for, the other one's
// older copy: each such file is a failure of its own, and its source stays.
class CaseTwinGuard {
public:
    // Files that are not written need no guard, nor the cost of folding
    // their names.
    CaseTwinGuard(const FolderPair& folder, const std::vector<fso::FileEntry>& files, bool written)
        : folder_(folder), files_(files), twins_(written ? earlierCaseTwins(files) : std::vector<long>{})
    {
    }

    // Whether the file at index meets a name of this run; false after a
    // cancel too, which cancelled() then tells.
    bool collides(std::size_t index, const Place& dest, const std::function<bool()>& settleWhatCameBefore)
    {
        if (folder_.meetsCaseTwin && !settled_ && !settle(settleWhatCameBefore))
            return false;
        if (folder_.meetsCaseTwin && fso::fileExists(dest))
            return true;
        const long twin = twins_[index];
        if (twin < 0 || keepsCase_)
            return false;
        if (!settle(settleWhatCameBefore))
            return false;
        if (oneEntry(*folder_.dest, dest.name, files_[static_cast<std::size_t>(twin)].name))
            return true;
        keepsCase_ = true;  // the folder tells the two names apart: no need to wait again
        return false;
    }
    bool cancelled() const { return cancelled_; }

private:
    bool settle(const std::function<bool()>& settleWhatCameBefore)
    {
        settled_ = true;
        cancelled_ = !settleWhatCameBefore();
        return !cancelled_;
    }

    const FolderPair& folder_;
    const std::vector<fso::FileEntry>& files_;
    const std::vector<long> twins_;
    bool settled_ = false;
    bool keepsCase_ = false;
    bool cancelled_ = false;
};

// The destinations of the folders of one parent so far, to tell when a
// folder's destination is one that an earlier one reached under another name.
struct SiblingDestinations {
    struct IdentityHash {
        std::size_t operator()(const FolderIdentity& id) const
        {
            return std::hash<ino_t>{}(id.inode) ^ (std::hash<dev_t>{}(id.device) << 1);
        }
    };
    std::unordered_set<FolderIdentity, IdentityHash> identities;
    std::unordered_set<std::string> foldedNames;
};

// Marks a folder whose destination is one that an earlier folder of the
// same parent reached under another name: the same folder, or a name that
// differs only by case and is not listed under its own spelling.
void noticeCaseTwin(const FolderPair& parent, const std::string& name, FolderPair& folder,
                    SiblingDestinations& siblings)
{
    folder.meetsCaseTwin = parent.meetsCaseTwin;
    if (!folder.dest)
        return;
    const std::optional<FolderIdentity> identity = fso::identityOf(*folder.dest);
    const bool sameFolder = identity && !siblings.identities.insert(*identity).second;
    const bool foldedTwin = !siblings.foldedNames.insert(foldCase(name)).second;
    if (sameFolder || (foldedTwin && !listedAsSpelt(*parent.dest, name)))
        folder.meetsCaseTwin = true;
}


// The bytes of one file as its worker copies it: each chunk of a large file
// goes to the run's count as it is copied, so that the progress moves inside
// it, and the rest once the file is done. Its hook holds one pointer, small
// enough for std::function to keep without an allocation per file.
class ByteCount {
public:
    ByteCount(const fso::ChunkHook& hook, RunResult& result) : hook_(hook), result_(result) {}
    fso::ChunkHook hook()
    {
        return [this](off_t copiedBytes) {
            counted_ += copiedBytes;
            result_.bytesWritten += copiedBytes;
            return hook_(copiedBytes);
        };
    }
    void fileDone(off_t size) { result_.bytesWritten += size - counted_; }

private:
    const fso::ChunkHook& hook_;
    RunResult& result_;
    off_t counted_ = 0;
};

// The decision in hand for the folder or file being decided.
enum class Decision { Yes, All, No, Cancel };

// One run's walk over IN: the count, then the folders depth first, each
// folder's files before its subfolders. Every decision is made here, on the
// run's thread, in the order of the walk; the workers move the decided
// files' bytes, and each file is counted down and shown in that same order
// once its work has ended.
//
// The walk's phases:
//   count     every file below IN is counted, for the percent figure;
//   folder    a destination folder is made, or asked about where it exists;
//   files     each file is decided (asked about, or compared by time where
//             "if newer" was chosen) and handed over;
//   finish    a destination folder gets its source's attributes once its
//             files have their names;
//   end       every copy is named and flushed before the run says done.
class TreeWalk {
public:
    TreeWalk(const fs::path& source, const fs::path& destRoot, const RunOptions& options, CancelToken& cancel,
             RunResult& result, TransferView& view)
        : source_(source), destRoot_(destRoot), options_(options), cancel_(cancel), result_(result), view_(view),
          exclusions_(options.excluded)
    {
    }

    void count();
    void transfer();

private:
    // --- texts and counts
    std::string destinationOf(const std::string& relative) const;
    void refreshPercent();
    void countDownFile(const std::string& source);
    void recordInTurn(FailedStep step, const std::string& path, std::error_code error);
    void failFileInTurn(const std::string& path, std::error_code error);
    fso::FileLook lookAt(const Place& file, const std::string& path);
    FailedStep fileStep() const;
    bool writesFiles() const;
    bool movesBytes() const;

    // --- questions and answers
    void askFolderQuestion(const std::string& relative);
    void askFileQuestion(const Place& source, const Place& dest, const std::string& sourcePath,
                         const std::string& destPath);
    void take(FolderAnswer answer);
    void take(FileAnswer answer);
    void decideExistingFile(const Place& source, const Place& dest, const std::string& sourcePath,
                            const std::string& destPath);
    bool cancelledByAnswer();

    // --- the walk
    void countTree(FolderRef& folder, std::error_code openError, const std::string& path, int depth);
    std::error_code countFolder(const OpenFolder& folder, std::int32_t& fileCount,
                                std::vector<std::string>& subFolderNames) const;
    void walkRoot();
    void walkSubFolder(FolderPair& parent, const std::string& name, SiblingDestinations& siblings);
    bool walkFolder(FolderPair& folder, bool destFolderIsNew);
    bool makeDestinationFolder(const FolderPair& parent, const std::string& name, const std::string& relative,
                               FolderPair& folder);
    bool transferFiles(const FolderPair& folder, const std::string& destPath, const DestinationNames* existing,
                       const std::vector<fso::FileEntry>& files, bool& handedOver);
    FileWorkQueue::Work fileWork(const std::string& path, const Place& source, const Place& dest,
                                 fso::EntryKind kind, fso::Replace replace, bool destExists,
                                 const std::optional<Place>& earlier);
    void handOverFile(const std::string& path, const Place& source, const Place& dest, fso::EntryKind kind,
                      fso::Replace replace, bool destExists, const std::optional<Place>& earlier = std::nullopt);
    void finishDestinationFolder(const FolderPair& folder, bool handedOver);
    void openPreviousFolder(const FolderPair& parent, const std::string& name, FolderPair& folder);
    void openEarlierBackup(FolderPair& root);
    bool settleWhatCameBefore();

    const fs::path source_;
    const fs::path destRoot_;
    const RunOptions& options_;
    CancelToken& cancel_;
    RunResult& result_;
    TransferView& view_;
    const Exclusions exclusions_;

    // The answers of this run so far.
    Decision decision_ = Decision::Yes;
    bool folderOverwriteAll_ = false;
    bool fileOverwriteAll_ = false;
    bool overwriteIfNewer_ = false;

    // While the transfer goes on.
    FileWorkQueue* queue_ = nullptr;
    DurableRun* run_ = nullptr;
};

// --- texts and counts ---------------------------------------------------------------

// The path in OUT of a folder below IN, from its path below IN ("a/b", as
// its open folder knows it; empty for IN itself). For texts and the failure
// list: the run itself writes through the folders it holds open.
std::string TreeWalk::destinationOf(const std::string& relative) const
{
    return relative.empty() ? destRoot_.native() : childPath(destRoot_.native(), relative);
}

// Puts the share of files handled on the percent label (and on the caption
// while the window is minimized). Nothing before the count is done.
void TreeWalk::refreshPercent()
{
    if (const std::optional<int> percent = percentOf(result_.remainingFiles, result_.totalFiles))
        view_.percentHandled(*percent);
}

void TreeWalk::countDownFile(const std::string& source)
{
    --result_.remainingFiles;
    refreshPercent();
    view_.pathInHand(source);
    view_.processEvents();
}

// Records a failure in its turn among the files, so that the list keeps the
// order of the walk.
void TreeWalk::recordInTurn(FailedStep step, const std::string& path, std::error_code error)
{
    queue_->inTurn([this, step, path, error] { result_.failures.record(step, path, error); });
}

// A file that is not handed over is recorded as a failure, and counted down,
// in its turn among the files.
void TreeWalk::failFileInTurn(const std::string& path, std::error_code error)
{
    queue_->inTurn([this, path, error] {
        result_.failures.record(fileStep(), path, error);
        countDownFile(path);
    });
}

// The size and stamp text of a file; -1 and empty where they cannot be read.
fso::FileLook TreeWalk::lookAt(const Place& file, const std::string& path)
{
    fso::FileLook look;
    if (std::error_code error = fso::lookAt(file, look))
        recordInTurn(FailedStep::ReadTimeStamp, path, error);
    return look;
}

FailedStep TreeWalk::fileStep() const
{
    return options_.mode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
}

bool TreeWalk::writesFiles() const
{
    return options_.mode == MODE_COPY || options_.mode == MODE_MOVE;
}

// Whether the run's files need their bytes moved. A move within one
// filesystem only renames, and the kernel renames between folders one at a
// time: workers would merely wait on each other.
bool TreeWalk::movesBytes() const
{
    if (options_.mode == MODE_COPY)
        return true;
    return options_.mode == MODE_MOVE && !fso::onOneFilesystem(source_, destRoot_);
}

// --- questions and answers ----------------------------------------------------------

// A question comes only once every file handed over before it has been
// shown, so that the window stands where the question is about; after a
// cancel meanwhile it is not asked, and the cancel stands. A policy answers
// at the same point of the walk: an existing folder is entered, and the
// later ones are too.
void TreeWalk::askFolderQuestion(const std::string& relative)
{
    decision_ = Decision::Cancel;
    queue_->finishAll();
    if (cancel_.cancelled())
        return;
    if (options_.existing != ExistingPolicy::Ask)
        take(FolderAnswer::All);
    else
        take(view_.askFolderQuestion({relative, childPath(source_.native(), relative), destinationOf(relative)}));
}

// A policy answers a file's question at once: what it decides does not
// depend on the files before it, and only a question shown has to wait for
// them. Only a question reads the two stamps, which it shows.
void TreeWalk::askFileQuestion(const Place& source, const Place& dest, const std::string& sourcePath,
                               const std::string& destPath)
{
    switch (options_.existing) {
    case ExistingPolicy::Skip: take(FileAnswer::No); return;
    case ExistingPolicy::All: take(FileAnswer::All); return;
    case ExistingPolicy::Newer: take(FileAnswer::IfNewer); return;
    case ExistingPolicy::Ask: break;
    }
    const fso::FileLook sourceLook = lookAt(source, sourcePath);
    const fso::FileLook destLook = lookAt(dest, destPath);
    decision_ = Decision::Cancel;
    queue_->finishAll();
    if (cancel_.cancelled())
        return;
    take(view_.askFileQuestion({source.name, {sourcePath, sourceLook.size, sourceLook.stamp},
                                {destPath, destLook.size, destLook.stamp}}));
}

void TreeWalk::take(FolderAnswer answer)
{
    switch (answer) {
    case FolderAnswer::Yes: decision_ = Decision::Yes; break;
    case FolderAnswer::All: decision_ = Decision::All; folderOverwriteAll_ = true; break;
    case FolderAnswer::No: decision_ = Decision::No; break;
    case FolderAnswer::Cancel: decision_ = Decision::Cancel; break;
    }
}

// "If newer" stands for every later file of the run; this file is then
// decided by its stamps too.
void TreeWalk::take(FileAnswer answer)
{
    switch (answer) {
    case FileAnswer::Yes: decision_ = Decision::Yes; break;
    case FileAnswer::All: decision_ = Decision::All; fileOverwriteAll_ = true; break;
    case FileAnswer::No: decision_ = Decision::No; break;
    case FileAnswer::Cancel: decision_ = Decision::Cancel; break;
    case FileAnswer::IfNewer: decision_ = Decision::All; overwriteIfNewer_ = true; break;
    }
}

// Decides what to do with a file whose destination exists: asks, or once
// "if newer" was chosen, compares the two stamps.
void TreeWalk::decideExistingFile(const Place& source, const Place& dest, const std::string& sourcePath,
                                  const std::string& destPath)
{
    if (!overwriteIfNewer_)
        askFileQuestion(source, dest, sourcePath, destPath);
    if (overwriteIfNewer_ && decision_ != Decision::Cancel)
        decision_ = lookAt(source, sourcePath).stamp > lookAt(dest, destPath).stamp ? Decision::Yes : Decision::No;
}

// A question answered with cancel ends the run as the cancel button does.
bool TreeWalk::cancelledByAnswer()
{
    if (decision_ != Decision::Cancel)
        return false;
    cancel_.cancel();
    return true;
}

// --- the walk -------------------------------------------------------------------------

// Everything handed over so far has ended and has its name, so that the
// next decision sees what this run wrote. False after a cancel.
bool TreeWalk::settleWhatCameBefore()
{
    queue_->finishAll();
    return !cancel_.cancelled() && run_->nameEverythingNow();
}

// The work on one decided file, on a worker: the copy, which takes its name
// once its data is on the disk, in a batch with others; in a move across
// filesystems the source goes after that. A destination file is replaced
// only when the answer was about one: the walk found it and it was
// confirmed, or the "all" button covers it. One that turns up after the walk
// looked is a failure, never replaced unasked.
FileWorkQueue::Work TreeWalk::fileWork(const std::string& path, const Place& source, const Place& dest,
                                       fso::EntryKind kind, fso::Replace replace, bool destExists,
                                       const std::optional<Place>& earlier)
{
    const FailedStep step = fileStep();
    DurableRun& run = *run_;
    RunResult& result = result_;
    if (options_.mode == MODE_COPY) {
        const ItemOutcome outcome = destExists ? ItemOutcome::Replaced : ItemOutcome::Copied;
        return [=, &run, &result](const fso::ChunkHook& hook) {
            if (earlier) {
                bool linked = false;
                if (const std::error_code error = fso::linkToEarlierCopy(source, *earlier, dest, linked))
                    return error;
                if (linked) {
                    result.noteDone(ItemOutcome::Linked, path);
                    return std::error_code{};
                }
            }
            std::unique_ptr<fso::FinishedCopy> unnamed;
            fso::SourceState copied;
            ByteCount bytes(hook, result);
            const std::error_code error =
                fso::copyFile(source, dest, bytes.hook(), run.settings(), kind, replace, &copied, &unnamed);
            if (error)
                return error;
            bytes.fileDone(copied.size);
            if (unnamed)
                run.nameOnceOnDisk({path, step, std::move(unnamed), std::nullopt, {}, outcome});
            else
                result.noteDone(outcome, path);
            return error;
        };
    }
    const ItemOutcome outcome = destExists ? ItemOutcome::MovedReplacing : ItemOutcome::Moved;
    return [=, &run, &result](const fso::ChunkHook& hook) {
        std::unique_ptr<fso::FinishedCopy> unnamed;
        bool sourceLeft = false;
        fso::SourceState copied;
        ByteCount bytes(hook, result);
        const std::error_code error =
            fso::moveFile(source, dest, bytes.hook(), run.settings(), replace, sourceLeft, copied, &unnamed);
        if (error)
            return error;
        if (sourceLeft) {
            bytes.fileDone(copied.size);
            run.nameOnceOnDisk({path, step, std::move(unnamed), source, copied, outcome});
        } else {
            result.noteDone(outcome, path);
        }
        return error;
    };
}

// Hands a decided file over. When its work has ended it is counted down; one
// abandoned by a cancel is neither done nor counted down.
void TreeWalk::handOverFile(const std::string& path, const Place& source, const Place& dest, fso::EntryKind kind,
                            fso::Replace replace, bool destExists, const std::optional<Place>& earlier)
{
    queue_->handOver(fileWork(path, source, dest, kind, replace, destExists, earlier), [this, path](std::error_code error) {
        if (error == fso::FsError::Cancelled)
            return;
        if (error)
            result_.failures.record(fileStep(), path, error);
        countDownFile(path);
    });
}

// The file step of one folder. existing: what its destination held, where
// it existed; a folder that this run has just created holds nothing yet, so
// no destination file is looked for there. False when the run was cancelled.
bool TreeWalk::transferFiles(const FolderPair& folder, const std::string& destPath,
                             const DestinationNames* existing, const std::vector<fso::FileEntry>& files,
                             bool& handedOver)
{
    CaseTwinGuard caseTwins(folder, files, writesFiles() && folder.dest);
    const std::function<bool()> settle = [this] { return settleWhatCameBefore(); };
    for (std::size_t index = 0; index < files.size(); ++index) {
        const fso::FileEntry& file = files[index];
        if (cancel_.cancelled())
            return false;
        const std::string path = childPath(folder.path, file.name);
        if (writesFiles() && !folder.dest) {
            failFileInTurn(path, folder.destError);
            continue;
        }
        if (writesFiles()) {
            const Place source{folder.source, file.name};
            const Place dest{folder.dest, file.name};
            if (caseTwins.collides(index, dest, settle)) {
                failFileInTurn(path, fso::FsError::CaseCollision);
                continue;
            }
            if (caseTwins.cancelled())
                return false;
            decision_ = Decision::Yes;
            const fso::Occupant occupant = existing ? existing->occupantOf(dest) : fso::Occupant::Nothing;
            if (occupant == fso::Occupant::Folder) {
                // A folder where the file goes: never replaced, and told in
                // its turn rather than when the copy would take its name.
                failFileInTurn(path, std::make_error_code(std::errc::file_exists));
                continue;
            }
            const bool destExists = !fileOverwriteAll_ && occupant == fso::Occupant::File;
            if (destExists)
                decideExistingFile(source, dest, path, childPath(destPath, file.name));
            if (cancelledByAnswer())
                return false;
            if (decision_ != Decision::No) {
                const fso::Replace replace = destExists || fileOverwriteAll_ ? fso::Replace::Yes : fso::Replace::No;
                // Only a file new to OUT is linked to the earlier backup.
                std::optional<Place> earlier;
                if (folder.previous && occupant == fso::Occupant::Nothing && !fileOverwriteAll_
                    && options_.mode == MODE_COPY)
                    earlier = Place{folder.previous, file.name};
                handOverFile(path, source, dest, file.kind, replace, occupant == fso::Occupant::File, earlier);
                handedOver = true;
                continue;
            }
            queue_->inTurn([this, path] {
                result_.noteDone(ItemOutcome::Skipped, path);
                countDownFile(path);
            });
            continue;
        }
        queue_->inTurn([this, path] { countDownFile(path); });
    }
    return true;
}

// The folder step: creates the destination folder of a folder below the
// source root, and asks when it exists already. A link or a file in its
// place is a failure, and nothing is asked or written through it. True when
// this run created the folder.
bool TreeWalk::makeDestinationFolder(const FolderPair& parent, const std::string& name, const std::string& relative,
                                     FolderPair& folder)
{
    const std::string destPath = destinationOf(relative);
    std::error_code error = parent.dest ? fso::createSubFolder(*parent.dest, name) : errorBelow(parent.destError);
    const bool created = !error;
    if (error == std::errc::file_exists) {
        if (!folderOverwriteAll_)
            askFolderQuestion(relative);
        if (decision_ == Decision::Cancel)
            return false;
        error = {};
    }
    if (!error)
        error = fso::openSubFolder(parent.dest, name, folder.dest);
    if (error) {
        recordInTurn(FailedStep::CreateFolder, destPath, error);
        folder.destError = error;
    }
    if (created)
        queue_->inTurn([this, path = folder.path] { result_.noteDone(ItemOutcome::FolderCreated, path); });
    return created && folder.dest;
}

// A destination folder gets its source's attributes once its files are
// done and have their names: last, since every name given in it would move
// its times. At once when it handed none over; otherwise in its turn, and
// after the batch that names them. So a folder waiting for that holds its
// descriptors only while a file of its own is under way. Whether this run
// made it or found it: a re-run thus mends what a killed one left.
void TreeWalk::finishDestinationFolder(const FolderPair& folder, bool handedOver)
{
    const auto finish = [this, folder, handedOver] {
        run_->finishFolder(destinationOf(folder.source->relative()), folder.source, folder.dest, handedOver);
    };
    // Far down a deep tree the walk ends thousands of folders in a row, and
    // each finish waiting in turn would hold its two folders open: there it
    // waits for the files before it instead.
    if (handedOver && folder.depth > kLevelsHeldOpen)
        queue_->finishAll();
    if (handedOver && folder.depth <= kLevelsHeldOpen)
        queue_->inTurn(finish);
    else
        finish();
}

// The folder's place in the earlier backup, where there is one. Only the
// levels that are held open have it, so that it costs no descriptors where a
// deep tree lets go of its folders: further down, files are copied.
void TreeWalk::openPreviousFolder(const FolderPair& parent, const std::string& name, FolderPair& folder)
{
    if (parent.previous && folder.depth <= kLevelsHeldOpen)
        fso::openSubFolder(parent.previous, name, folder.previous);
}

// A folder below the source root: opened without following a link, so that
// a folder swapped for a link during the run is never entered; its
// destination made, or asked about. siblings: the destinations of the
// folders of the same parent so far.
void TreeWalk::walkSubFolder(FolderPair& parent, const std::string& name, SiblingDestinations& siblings)
{
    if (cancel_.cancelled())
        return;
    queue_->eventPoint();
    decision_ = Decision::Yes;
    FolderPair folder{childPath(parent.path, name), nullptr, nullptr, {}, false, 0, nullptr};
    folder.depth = parent.depth + 1;
    queue_->inTurn([this, path = folder.path] { view_.pathInHand(path); });
    if (std::error_code error = fso::openSubFolder(parent.source, name, folder.source)) {
        recordInTurn(FailedStep::ListFolder, folder.path, error);
        return;
    }
    // OUT's own folder met inside IN by a second path, such as a bind mount
    // made during the run: entering it would copy the run into itself.
    if (run_->isDestinationRoot(*folder.source)) {
        recordInTurn(FailedStep::ListFolder, folder.path, fso::FsError::OutFolderItself);
        return;
    }
    const bool created = makeDestinationFolder(parent, name, folder.source->relative(), folder);
    if (cancelledByAnswer())
        return;
    noticeCaseTwin(parent, name, folder, siblings);
    openPreviousFolder(parent, name, folder);
    const bool answeredNo = decision_ == Decision::No;
    const std::optional<ParkedPair> parked = parkParent(parent, folder);
    const bool handedOver = walkFolder(folder, created);
    if (folder.source && folder.dest && !answeredNo)
        finishDestinationFolder(folder, handedOver);
    if (parked)
        unparkParent(parent, folder, *parked);
}

// The file step and the subfolder step of one folder. True when it handed
// files of its own over.
bool TreeWalk::walkFolder(FolderPair& folder, bool destFolderIsNew)
{
    fso::FolderListing listing;
    if (std::error_code error = fso::listFolder(*folder.source, listing)) {
        recordInTurn(FailedStep::ListFolder, folder.path, error);
        return false;
    }
    exclusions_.filter(folder.source->relative(), listing);
    std::optional<DestinationNames> existing;
    if (folder.dest && !destFolderIsNew)
        existing.emplace(*folder.dest);
    bool handedOver = false;
    if (decision_ == Decision::No) {
        queue_->inTurn([this, skipped = static_cast<std::int32_t>(listing.files.size())] {
            result_.remainingFiles -= skipped;
            result_.skippedFiles += skipped;
            refreshPercent();
        });
    } else if (!transferFiles(folder, destinationOf(folder.source->relative()), existing ? &*existing : nullptr,
                              listing.files, handedOver)) {
        return handedOver;
    }

    SiblingDestinations subFolderDestinations;
    for (const std::string& name : listing.subFolderNames) {
        walkSubFolder(folder, name, subFolderDestinations);
        queue_->eventPoint();
        if (cancel_.cancelled())
            return handedOver;
        if (!folder.source) {
            recordInTurn(FailedStep::ListFolder, folder.path, folder.destError);
            return handedOver;
        }
    }
    return handedOver;
}

// The earlier backup, where files may be linked to: its folder is taken from
// the folder that holds it without following a link, so that a link swapped
// in for it leads nowhere outside. None: every file is copied.
void TreeWalk::openEarlierBackup(FolderPair& root)
{
    FolderRef holder;
    if (!options_.linkFrom.empty() && !fso::openRootFolder(options_.linkFrom.parent_path(), holder))
        fso::openSubFolder(holder, options_.linkFrom.filename().native(), root.previous);
}

// IN itself: its files go straight into OUT, which the run does not make.
void TreeWalk::walkRoot()
{
    if (cancel_.cancelled())
        return;
    queue_->eventPoint();
    decision_ = Decision::Yes;
    FolderPair root{source_.native(), nullptr, run_->destRoot(), run_->destRootError(), false, 0, nullptr};
    queue_->inTurn([this] { view_.pathInHand(source_.native()); });
    if (std::error_code error = fso::openRootFolder(source_, root.source)) {
        recordInTurn(FailedStep::ListFolder, source_.native(), error);
        return;
    }
    openEarlierBackup(root);
    walkFolder(root, false);
}

// Counts the tree of one folder, which could be opened or not (openError).
// Far below the root the folder is let go of while its subfolders are
// counted, as in the walk; folder is then the one taken back, or nothing.
void TreeWalk::countTree(FolderRef& folder, std::error_code openError, const std::string& path, int depth)
{
    if (cancel_.cancelled())
        return;
    view_.countingFolder(path);
    view_.processEvents();

    std::int32_t fileCount = 0;
    std::vector<std::string> subFolderNames;
    if (!openError)
        openError = countFolder(*folder, fileCount, subFolderNames);
    if (openError) {
        result_.failures.record(FailedStep::ListFolder, path, openError);
        return;
    }
    result_.remainingFiles += fileCount;
    for (const std::string& name : subFolderNames) {
        FolderRef sub;
        const std::error_code error = fso::openSubFolder(folder, name, sub);
        std::optional<fso::ParkedFolder> parked;
        if (!error && depth >= kLevelsHeldOpen)
            parked = fso::park(folder);
        countTree(sub, error, childPath(path, name), depth + 1);
        if (!parked)
            continue;
        const std::error_code lost = sub ? fso::unparkFromChild(*sub, *parked, folder) : fso::FsError::FolderMoved;
        if (lost) {
            result_.failures.record(FailedStep::ListFolder, path, lost);
            return;
        }
    }
}

// The files and subfolders of one folder that the run takes.
std::error_code TreeWalk::countFolder(const OpenFolder& folder, std::int32_t& fileCount,
                                      std::vector<std::string>& subFolderNames) const
{
    std::int64_t bytes = 0;
    fso::EntryFilter taken;
    if (!exclusions_.empty())
        taken = [&](const std::string& name, bool isFolder) {
            return !exclusions_.excludes(folder.relative(), name, isFolder);
        };
    const std::error_code error =
        fso::countFolder(folder, fileCount, subFolderNames, options_.countBytes ? &bytes : nullptr, taken);
    result_.totalBytes += bytes;
    return error;
}

void TreeWalk::count()
{
    raiseOpenFolderLimit();
    FolderRef root;
    const std::error_code error = fso::openRootFolder(source_, root);
    countTree(root, error, source_.native(), 0);
    result_.totalFiles = result_.remainingFiles.load();
}

void TreeWalk::transfer()
{
    raiseOpenFolderLimit();
    const int workers = movesBytes() ? workerCount() : 0;
    DurableRun run(destRoot_, view_, cancel_, result_, options_.verifyCopies,
                   largeFilesOneAtATime(source_, destRoot_), std::max(workers, 1));
    run_ = &run;
    {
        FileWorkQueue queue(view_, cancel_, workers);
        queue_ = &queue;
        walkRoot();
        queue.finishAll();
        queue_ = nullptr;
    }
    run.finish();
    run_ = nullptr;
}

} // namespace

void countAndCopyTree(const fs::path& source, const fs::path& dest, const RunOptions& options, CancelToken& cancel,
                      RunResult& result, TransferView& view, const std::function<void()>& afterCount)
{
    result.remainingFiles = 0;
    TreeWalk walk(source, dest, options, cancel, result, view);
    if (!cancel.cancelled() && options.countFirst)
        walk.count();
    if (afterCount)
        afterCount();
    walk.transfer();
}

} // namespace vantro::Module1
