#include "tree_transfer.h"

#include "case_fold.h"
#include "display_text.h"
#include "durable_run.h"
#include "file_system_object.h"
#include "file_work_queue.h"
#include "transfer_state.h"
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

// folder + "/" + name, without doubling the separator of the root "/". A
// plain string: the walk makes two for every file, and a path would split
// each into its components.
std::string childPath(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// The part of path below the source root: "/a/b" for root/a/b, empty for the
// root itself. It always begins with a separator, also below the root "/".
std::string relativePart(const std::string& path)
{
    const std::size_t rootLength = static_cast<std::size_t>(transferState().srcRootLen);
    if (rootLength >= path.size())
        return {};
    std::string rel = path.substr(rootLength);
    if (rel.front() != '/')
        rel.insert(rel.begin(), '/');
    return rel;
}

// destRoot followed by the relative part.
std::string destinationFolder(const std::string& rel)
{
    std::string path = transferState().destRoot.native();
    if (!rel.empty() && !path.empty() && path.back() == '/')
        path.pop_back();
    return path + rel;
}

// The caption while counting a minimized window: "Check:" and the path from
// its last separator on.
std::string checkingCaption(const std::string& path)
{
    const std::string text = displayText(path);
    const std::size_t slash = text.rfind('/');
    return "Check:" + (slash == std::string::npos ? text : text.substr(slash));
}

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

// A question comes only once every file handed over before it has been
// shown, so that the window stands where the question is about; after a
// cancel meanwhile it is not asked, and ANSWER_CANCEL stands.
void askFolderQuestion(TransferView& view, FileWorkQueue& queue, const std::string& rel)
{
    transferState().answer = ANSWER_CANCEL;  // what a window closed without a button leaves
    queue.finishAll();
    if (!transferState().cancelFlag)
        view.askFolderQuestion({"このフォルダには既に'" + displayText(rel.substr(1)) + "'フォルダが既に存在します。"});
}

void askFileQuestion(TransferView& view, FileWorkQueue& queue, const std::string& name,
                     const std::string& sourceStamp, const std::string& destStamp)
{
    transferState().answer = ANSWER_CANCEL;
    queue.finishAll();
    if (transferState().cancelFlag)
        return;
    const std::string shownName = displayText(name);
    FileQuestion question;
    question.label4 = shownName;
    question.label5 = "更新日時: " + sourceStamp;
    question.label1 = shownName;
    question.label2 = "更新日時: " + destStamp;
    view.askFileQuestion(question);
}

// Records a failure in its turn among the files, so that the list keeps the
// order of the walk.
void recordInTurn(FileWorkQueue& queue, FailedStep step, const std::string& path, std::error_code error)
{
    queue.inTurn([step, path, error] { transferState().failures.record(step, path, error); });
}

// The stamp text of a file, empty when its time cannot be read.
std::string stampOf(FileWorkQueue& queue, const Place& file, const std::string& path)
{
    std::string stamp;
    if (std::error_code error = fso::modifiedStampText(file, stamp))
        recordInTurn(queue, FailedStep::ReadTimeStamp, path, error);
    return stamp;
}

void countDownFile(const std::string& source, TransferView& view)
{
    --transferState().remainingFiles;
    refreshPercent(view);
    view.setStatusText(displayText(source));
    view.processEvents();
}

FailedStep fileStep()
{
    return transferState().transferMode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
}

// A file that is not handed over is recorded as a failure, and counted down,
// in its turn among the files.
void failFileInTurn(FileWorkQueue& queue, TransferView& view, const std::string& path, std::error_code error)
{
    queue.inTurn([path, error, &view] {
        transferState().failures.record(fileStep(), path, error);
        countDownFile(path, view);
    });
}

// The work on one decided file, on a worker: the copy, which takes its name
// once its data is on the disk, in a batch with others; in a move across
// filesystems the source goes after that. A destination file is replaced
// only when the answer was about one: the walk found it and it was
// confirmed, or the "all" button covers it. One that turns up after the walk
// looked is a failure, never replaced unasked.
FileWorkQueue::Work fileWork(const std::string& path, const Place& source, const Place& dest, fso::EntryKind kind,
                             fso::Replace replace, DurableRun& run)
{
    const FailedStep step = fileStep();
    if (transferState().transferMode == MODE_COPY)
        return [=, &run](const fso::ChunkHook& hook) {
            std::unique_ptr<fso::FinishedCopy> unnamed;
            const std::error_code error =
                fso::copyFile(source, dest, hook, run.settings(), kind, replace, nullptr, &unnamed);
            if (!error && unnamed)
                run.nameOnceOnDisk({path, step, std::move(unnamed), std::nullopt, {}});
            return error;
        };
    return [=, &run](const fso::ChunkHook& hook) {
        std::unique_ptr<fso::FinishedCopy> unnamed;
        bool sourceLeft = false;
        fso::SourceState copied;
        const std::error_code error =
            fso::moveFile(source, dest, hook, run.settings(), replace, sourceLeft, copied, &unnamed);
        if (!error && sourceLeft)
            run.nameOnceOnDisk({path, step, std::move(unnamed), source, copied});
        return error;
    };
}

// Hands a decided file over. When its work has ended it is counted down; one
// abandoned by a cancel is neither done nor counted down.
void handOverFile(const std::string& path, const Place& source, const Place& dest, fso::EntryKind kind,
                  fso::Replace replace, TransferView& view, FileWorkQueue& queue, DurableRun& run)
{
    queue.handOver(fileWork(path, source, dest, kind, replace, run), [path, &view](std::error_code error) {
        if (error == fso::FsError::Cancelled)
            return;
        if (error)
            transferState().failures.record(fileStep(), path, error);
        countDownFile(path, view);
    });
}

// Decides what to do with a file whose destination exists: asks, or once
// "if newer" was chosen, compares the two stamps.
void decideExistingFile(const Place& source, const Place& dest, const std::string& sourcePath,
                        const std::string& destPath, TransferView& view, FileWorkQueue& queue)
{
    TransferState& s = transferState();
    const std::string sourceStamp = stampOf(queue, source, sourcePath);
    const std::string destStamp = stampOf(queue, dest, destPath);
    if (!s.overwriteIfNewer)
        askFileQuestion(view, queue, source.name, sourceStamp, destStamp);
    if (s.overwriteIfNewer)
        s.answer = sourceStamp > destStamp ? ANSWER_YES : ANSWER_NO;
}

bool writesFiles(const TransferState& s)
{
    return s.transferMode == MODE_COPY || s.transferMode == MODE_MOVE;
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

// Everything handed over so far has ended and has its name, so that the
// next decision sees what this run wrote. False after a cancel.
bool settleWhatCameBefore(FileWorkQueue& queue, DurableRun& run)
{
    queue.finishAll();
    return !transferState().cancelFlag && run.nameEverythingNow();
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
    bool collides(std::size_t index, const Place& dest, FileWorkQueue& queue, DurableRun& run)
    {
        if (folder_.meetsCaseTwin && !settled_ && !settle(queue, run))
            return false;
        if (folder_.meetsCaseTwin && fso::fileExists(dest))
            return true;
        const long twin = twins_[index];
        if (twin < 0 || keepsCase_)
            return false;
        if (!settle(queue, run))
            return false;
        if (oneEntry(*folder_.dest, dest.name, files_[static_cast<std::size_t>(twin)].name))
            return true;
        keepsCase_ = true;  // the folder tells the two names apart: no need to wait again
        return false;
    }
    bool cancelled() const { return cancelled_; }

private:
    bool settle(FileWorkQueue& queue, DurableRun& run)
    {
        settled_ = true;
        cancelled_ = !settleWhatCameBefore(queue, run);
        return !cancelled_;
    }

    const FolderPair& folder_;
    const std::vector<fso::FileEntry>& files_;
    const std::vector<long> twins_;
    bool settled_ = false;
    bool keepsCase_ = false;
    bool cancelled_ = false;
};

// The file step of one folder. A folder that this run has just created holds
// nothing yet, so no destination file is looked for there. False when the run
// was cancelled.
bool transferFiles(const FolderPair& folder, const std::string& destPath, bool destFolderIsNew,
                   const std::vector<fso::FileEntry>& files, TransferView& view, FileWorkQueue& queue,
                   DurableRun& run, bool& handedOver)
{
    TransferState& s = transferState();
    CaseTwinGuard caseTwins(folder, files, writesFiles(s) && folder.dest);
    for (std::size_t index = 0; index < files.size(); ++index) {
        const fso::FileEntry& file = files[index];
        if (s.cancelFlag)
            return false;
        const std::string path = childPath(folder.path, file.name);
        if (writesFiles(s) && !folder.dest) {
            failFileInTurn(queue, view, path, folder.destError);
            continue;
        }
        if (writesFiles(s)) {
            const Place source{folder.source, file.name};
            const Place dest{folder.dest, file.name};
            if (caseTwins.collides(index, dest, queue, run)) {
                failFileInTurn(queue, view, path, fso::FsError::CaseCollision);
                continue;
            }
            if (caseTwins.cancelled())
                return false;
            s.answer = ANSWER_YES;
            const fso::Occupant occupant = destFolderIsNew ? fso::Occupant::Nothing : fso::occupantOf(dest);
            if (occupant == fso::Occupant::Folder) {
                // A folder where the file goes: never replaced, and told in
                // its turn rather than when the copy would take its name.
                failFileInTurn(queue, view, path, std::make_error_code(std::errc::file_exists));
                continue;
            }
            const bool destExists = !s.fileOverwriteAll && occupant == fso::Occupant::File;
            if (destExists)
                decideExistingFile(source, dest, path, childPath(destPath, file.name), view, queue);
            if (s.answer == ANSWER_CANCEL) {
                s.cancelFlag = true;
                return false;
            }
            if (s.answer != ANSWER_NO) {
                const fso::Replace replace =
                    destExists || s.fileOverwriteAll ? fso::Replace::Yes : fso::Replace::No;
                handOverFile(path, source, dest, file.kind, replace, view, queue, run);
                handedOver = true;
                continue;
            }
        }
        queue.inTurn([path, &view] { countDownFile(path, view); });
    }
    return true;
}

// The folder step: creates the destination folder of a folder below the
// source root, and asks when it exists already. A link or a file in its
// place is a failure, and nothing is asked or written through it. True when
// this run created the folder.
bool makeDestinationFolder(const FolderPair& parent, const std::string& name, const std::string& rel,
                           FolderPair& folder, TransferView& view, FileWorkQueue& queue)
{
    TransferState& s = transferState();
    const std::string destPath = destinationFolder(rel);
    std::error_code error = parent.dest ? fso::createSubFolder(*parent.dest, name) : errorBelow(parent.destError);
    const bool created = !error;
    if (error == std::errc::file_exists) {
        if (!s.folderOverwriteAll)
            askFolderQuestion(view, queue, rel);
        if (s.answer == ANSWER_CANCEL)
            return false;
        error = {};
    }
    if (!error)
        error = fso::openSubFolder(parent.dest, name, folder.dest);
    if (error) {
        recordInTurn(queue, FailedStep::CreateFolder, destPath, error);
        folder.destError = error;
    }
    return created && folder.dest;
}

// Whether the run's files need their bytes moved. A move within one
// filesystem only renames, and the kernel renames between folders one at a
// time: workers would merely wait on each other.
bool movesBytes(const fs::path& source, const TransferState& s)
{
    if (s.transferMode == MODE_COPY)
        return true;
    return s.transferMode == MODE_MOVE && !fso::onOneFilesystem(source, s.destRoot);
}

bool walkFolder(FolderPair& folder, bool destFolderIsNew, std::int32_t& visitCounter, TransferView& view,
                FileWorkQueue& queue, DurableRun& run);

// A destination folder gets its source's attributes once its files are
// done and have their names: last, since every name given in it would move
// its times. At once when it handed none over; otherwise in its turn, and
// after the batch that names them. So a folder waiting for that holds its
// descriptors only while a file of its own is under way. Whether this run
// made it or found it: a re-run thus mends what a killed one left.
void finishDestinationFolder(const FolderPair& folder, bool handedOver, FileWorkQueue& queue, DurableRun& run)
{
    const auto finish = [folder, handedOver, &run] {
        run.finishFolder(destinationFolder(relativePart(folder.path)), folder.source, folder.dest, handedOver);
    };
    // Far down a deep tree the walk ends thousands of folders in a row, and
    // each finish waiting in turn would hold its two folders open: there it
    // waits for the files before it instead.
    if (handedOver && folder.depth > kLevelsHeldOpen)
        queue.finishAll();
    if (handedOver && folder.depth <= kLevelsHeldOpen)
        queue.inTurn(finish);
    else
        finish();
}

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

// A folder below the source root: opened without following a link, so that
// a folder swapped for a link during the run is never entered; its
// destination made, or asked about. siblings: the destinations of the
// folders of the same parent so far.
void walkSubFolder(FolderPair& parent, const std::string& name, SiblingDestinations& siblings,
                   std::int32_t& visitCounter, TransferView& view, FileWorkQueue& queue, DurableRun& run)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    queue.eventPoint();
    s.answer = ANSWER_YES;
    FolderPair folder{childPath(parent.path, name), nullptr, nullptr, {}};
    folder.depth = parent.depth + 1;
    queue.inTurn([&view, text = displayText(folder.path)] { view.setStatusText(text); });
    if (std::error_code error = fso::openSubFolder(parent.source, name, folder.source)) {
        recordInTurn(queue, FailedStep::ListFolder, folder.path, error);
        return;
    }
    // OUT's own folder met inside IN by a second path, such as a bind mount
    // made during the run: entering it would copy the run into itself.
    if (run.isDestinationRoot(*folder.source)) {
        recordInTurn(queue, FailedStep::ListFolder, folder.path, fso::FsError::OutFolderItself);
        return;
    }
    const bool created = makeDestinationFolder(parent, name, relativePart(folder.path), folder, view, queue);
    if (s.answer == ANSWER_CANCEL) {
        s.cancelFlag = true;
        return;
    }
    noticeCaseTwin(parent, name, folder, siblings);
    const bool answeredNo = s.answer == ANSWER_NO;
    const std::optional<ParkedPair> parked = parkParent(parent, folder);
    const bool handedOver = walkFolder(folder, created, visitCounter, view, queue, run);
    if (folder.source && folder.dest && !answeredNo)
        finishDestinationFolder(folder, handedOver, queue, run);
    if (parked)
        unparkParent(parent, folder, *parked);
}

// The file step and the subfolder step of one folder. True when it handed
// files of its own over.
bool walkFolder(FolderPair& folder, bool destFolderIsNew, std::int32_t& visitCounter, TransferView& view,
                FileWorkQueue& queue, DurableRun& run)
{
    TransferState& s = transferState();
    fso::FolderListing listing;
    if (std::error_code error = fso::listFolder(*folder.source, listing)) {
        recordInTurn(queue, FailedStep::ListFolder, folder.path, error);
        return false;
    }
    if (folder.dest && !destFolderIsNew)
        fso::removeLeftoverTemporaries(*folder.dest);
    bool handedOver = false;
    if (s.answer == ANSWER_NO) {
        queue.inTurn([&view, skipped = static_cast<std::int32_t>(listing.files.size())] {
            transferState().remainingFiles -= skipped;
            refreshPercent(view);
        });
    } else if (!transferFiles(folder, destinationFolder(relativePart(folder.path)), destFolderIsNew, listing.files,
                              view, queue, run, handedOver)) {
        return handedOver;
    }

    ++visitCounter;
    SiblingDestinations subFolderDestinations;
    for (const std::string& name : listing.subFolderNames) {
        walkSubFolder(folder, name, subFolderDestinations, visitCounter, view, queue, run);
        queue.eventPoint();
        if (s.cancelFlag)
            return handedOver;
        if (!folder.source) {
            recordInTurn(queue, FailedStep::ListFolder, folder.path, folder.destError);
            return handedOver;
        }
    }
    return handedOver;
}

void walkRoot(const std::string& path, std::int32_t& visitCounter, TransferView& view, FileWorkQueue& queue,
              DurableRun& run)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    queue.eventPoint();
    s.answer = ANSWER_YES;
    FolderPair root{path, nullptr, run.destRoot(), run.destRootError()};
    queue.inTurn([&view, text = displayText(path)] { view.setStatusText(text); });
    if (std::error_code error = fso::openRootFolder(path, root.source)) {
        recordInTurn(queue, FailedStep::ListFolder, path, error);
        return;
    }
    walkFolder(root, false, visitCounter, view, queue, run);
}

// A walk that starts below the source root: the folder is made under its
// destination parent, as every folder below the root is.
void walkFromBelowRoot(const std::string& path, std::int32_t& visitCounter, TransferView& view,
                       FileWorkQueue& queue, DurableRun& run)
{
    const fs::path source(path);
    const fs::path destParent = fs::path(destinationFolder(relativePart(path))).parent_path();
    FolderPair parent{source.parent_path().native(), nullptr, nullptr, {}};
    if (std::error_code error = fso::openRootFolder(source.parent_path(), parent.source)) {
        recordInTurn(queue, FailedStep::ListFolder, path, error);
        return;
    }
    parent.destError = fso::openRootFolder(destParent, parent.dest);
    SiblingDestinations siblings;
    walkSubFolder(parent, source.filename().native(), siblings, visitCounter, view, queue, run);
}

// Counts the tree of one folder, which could be opened or not (openError).
// Far below the root the folder is let go of while its subfolders are
// counted, as in the walk; folder is then the one taken back, or nothing.
void countTree(FolderRef& folder, std::error_code openError, const std::string& path, int depth,
               TransferView& view)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    view.setStatusText(kCheckingStatusPrefix + displayText(path));
    view.setCaption(view.isMinimized() ? checkingCaption(path) : kProgramTitle);
    view.processEvents();

    std::int32_t fileCount = 0;
    std::vector<std::string> subFolderNames;
    if (!openError)
        openError = fso::countFolder(*folder, fileCount, subFolderNames);
    if (openError) {
        s.failures.record(FailedStep::ListFolder, path, openError);
        return;
    }
    s.remainingFiles += fileCount;
    for (const std::string& name : subFolderNames) {
        FolderRef sub;
        const std::error_code error = fso::openSubFolder(folder, name, sub);
        std::optional<fso::ParkedFolder> parked;
        if (!error && depth >= kLevelsHeldOpen)
            parked = fso::park(folder);
        countTree(sub, error, childPath(path, name), depth + 1, view);
        if (!parked)
            continue;
        const std::error_code lost = sub ? fso::unparkFromChild(*sub, *parked, folder) : fso::FsError::FolderMoved;
        if (lost) {
            s.failures.record(FailedStep::ListFolder, path, lost);
            return;
        }
    }
}

} // namespace

void refreshPercent(TransferView& view)
{
    const TransferState& s = transferState();
    if (s.totalFiles == 0)
        return;
    const double remainingShare = static_cast<double>(s.remainingFiles) / s.totalFiles * 100.0;
    const int percent = 100 - static_cast<int>(std::floor(remainingShare));
    char text[16];
    std::snprintf(text, sizeof text, "%03d%%", percent);
    view.setPercentText(text);
    view.setCaption(view.isMinimized() ? std::string("Vntro:") + text : kProgramTitle);
}

void countFiles(const fs::path& path, TransferView& view)
{
    TransferState& s = transferState();
    if (s.cancelFlag)
        return;
    raiseOpenFolderLimit();
    FolderRef root;
    const std::error_code error = fso::openRootFolder(path, root);
    countTree(root, error, path.native(), 0, view);
}

void copyFolderTree(const fs::path& path, std::int32_t& visitCounter, TransferView& view)
{
    const TransferState& s = transferState();
    raiseOpenFolderLimit();
    const int workers = movesBytes(path, s) ? workerCountFor(path, s.destRoot) : 0;
    DurableRun run(s.destRoot, view, largeFilesOneAtATime(path, s.destRoot), std::max(workers, 1));
    {
        FileWorkQueue queue(view, workers);
        if (visitCounter == 0)
            walkRoot(path.native(), visitCounter, view, queue, run);
        else
            walkFromBelowRoot(path.native(), visitCounter, view, queue, run);
        queue.finishAll();
    }
    run.finish();
}

void countAndCopyTree(const fs::path& source, const fs::path& dest, TransferView& view,
                      const std::function<void()>& afterCount)
{
    TransferState& s = transferState();
    s.remainingFiles = 0;
    countFiles(source, view);
    if (afterCount)
        afterCount();
    s.totalFiles = s.remainingFiles;
    s.destRoot = dest;
    s.srcRootLen = static_cast<std::int32_t>(source.native().size());
    std::int32_t visitCounter = 0;
    copyFolderTree(source, visitCounter, view);
}

} // namespace vantro::Module1
