#include "tree_walk.h"

#include "case_twins.h"
#include "destination_names.h"
#include "parked_folders.h"
#include "path_text.h"

#include <new>
#include <utility>

namespace vantro {

namespace fs = std::filesystem;
using fso::FolderRef;
using fso::Place;

TreeWalk::TreeWalk(const fs::path& source, const RunOptions& options, CancelToken& cancel, StepExecutor& executor,
                   Answers& answers)
    : source_(source), options_(options), cancel_(cancel), executor_(executor), answers_(answers),
      exclusions_(options.excluded), ownFile_(options.ownFile)
{
}

bool TreeWalk::writesFiles() const
{
    return options_.mode == MODE_COPY || options_.mode == MODE_MOVE;
}

// A mirror is a copy that keeps OUT as IN is (--existing changed), and may
// remove what IN no longer holds (--delete).
bool TreeWalk::mirrors() const
{
    return options_.mode == MODE_COPY && options_.existing == ExistingPolicy::Changed;
}

bool TreeWalk::mirrorRemoves() const
{
    return options_.mode == MODE_COPY && options_.removeExtraneous;
}

// A name of OUT that holds another kind of item than IN (a file where IN
// has a folder, or the other way round) goes where the mirror removes, so
// that the new one can take its place. Only a name that OUT lists as it is
// spelt: on a filesystem that ignores case it may be this run's own copy of
// a twin.
bool TreeWalk::clearedForAnotherKind(const FolderPair& folder, const std::string& name, bool isFolder)
{
    return mirrorRemoves() && folder.dest && executor_.listedAsSpelt(folder, name)
           && executor_.removeInTheWay(folder, name, isFolder);
}

FailedStep TreeWalk::fileStep() const
{
    return options_.mode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
}

// The path in OUT of a folder below IN, from its path below IN ("a/b", as
// its open folder knows it; empty for IN itself). For texts and the failure
// list: the run itself writes through the folders it holds open.
std::string TreeWalk::destinationOf(const std::string& relative) const
{
    const std::string& root = executor_.destRootPath();
    return relative.empty() ? root : childPath(root, relative);
}

// --- files ------------------------------------------------------------------------------

// Whether OUT's filesystem may take two names for one, asked once a run.
bool TreeWalk::outMayFoldCase()
{
    if (!outMayFoldCase_)
        outMayFoldCase_ = executor_.destRoot() && fso::mayFoldCase(*executor_.destRoot());
    return *outMayFoldCase_;
}

// The size and stamp text of a file; -1 and empty where they cannot be read.
fso::FileLook TreeWalk::lookAt(const Place& file, const std::string& path)
{
    fso::FileLook look;
    if (std::error_code error = fso::lookAt(file, look))
        executor_.fail(FailedStep::ReadTimeStamp, path, error);
    return look;
}

// The bytes of a file handled without being written, for the share of the
// counted bytes handled; 0 where no bytes are counted.
std::int64_t TreeWalk::bytesOf(const Place& file) const
{
    fso::FileLook look;
    return options_.countBytes && !fso::lookAt(file, look) ? look.size : 0;
}

FileQuestion TreeWalk::fileQuestion(const Place& source, const Place& dest, const std::string& sourcePath)
{
    const std::string destPath = childPath(destinationOf(source.folder->relative()), source.name);
    const fso::FileLook sourceLook = lookAt(source, sourcePath);
    const fso::FileLook destLook = lookAt(dest, destPath);
    return {source.name, {sourcePath, sourceLook.size, sourceLook.stamp}, {destPath, destLook.size, destLook.stamp}};
}

// What becomes of a file whose destination exists: its question's answer,
// or once "if newer" was chosen, the two stamps. Nothing where it is left
// alone; a cancel ends the run.
std::optional<ItemOutcome> TreeWalk::decideExistingFile(const Place& source, const Place& dest,
                                                        const std::string& sourcePath)
{
    const ItemOutcome replace = options_.mode == MODE_MOVE ? ItemOutcome::MovedReplacing : ItemOutcome::Replaced;
    if (fileOverwriteAll_)
        return replace;
    if (!overwriteIfNewer_) {
        switch (answers_.file([&] { return fileQuestion(source, dest, sourcePath); })) {
        case FileAnswer::Yes: return replace;
        case FileAnswer::All: fileOverwriteAll_ = true; return replace;
        case FileAnswer::No: return std::nullopt;
        case FileAnswer::Cancel: cancel_.cancel(); return std::nullopt;
        case FileAnswer::IfNewer: overwriteIfNewer_ = true; break;  // this file is decided by its stamps too
        }
    }
    const std::string destPath = childPath(destinationOf(source.folder->relative()), source.name);
    if (lookAt(source, sourcePath).stamp > lookAt(dest, destPath).stamp)
        return replace;
    return std::nullopt;
}

// The quick check: a file whose size or modification time differs is copied
// again; one that differs only in its attributes gets its source's; an
// equal one is left alone, without a write.
std::optional<ItemOutcome> TreeWalk::decideChangedFile(const Place& source, const Place& dest)
{
    switch (fso::differenceOf(source, dest)) {
    case fso::Difference::None: return std::nullopt;
    case fso::Difference::Attributes: return ItemOutcome::AttributesUpdated;
    case fso::Difference::Content: break;
    }
    return ItemOutcome::Replaced;
}

// The file step of one folder. A folder that this run has just made holds
// nothing yet, so no destination file is looked for there. False when the
// run was cancelled.
bool TreeWalk::decideFiles(const FolderPair& folder, bool destFolderIsNew, const std::vector<fso::FileEntry>& files,
                           bool& handedOver)
{
    if (!writesFiles()) {
        for (const fso::FileEntry& file : files)
            executor_.countDown(childPath(folder.path, file.name), bytesOf({folder.source, file.name}));
        return true;
    }
    // A folder this run entered before under another name holds its own
    // copies under way, never a killed run's leftovers.
    std::optional<DestinationNames> existing;
    if (folder.dest && !destFolderIsNew && !files.empty()) {
        existing.emplace(*folder.dest, executor_.removesLeftovers() && !folder.meetsCaseTwin);
        if (existing->leftoversRemoved() > 0)
            executor_.leftoversRemoved(existing->leftoversRemoved());
        if (files.size() > 1 && outMayFoldCase())
            existing->noteFreeNames(folder.dest, files);
    }
    CaseTwinGuard caseTwins(folder, files, executor_);
    for (std::size_t index = 0; index < files.size(); ++index) {
        const fso::FileEntry& file = files[index];
        if (cancel_.cancelled())
            return false;
        const std::string path = childPath(folder.path, file.name);
        const Place source{folder.source, file.name};
        const Place dest{folder.dest, file.name};
        if (caseTwins.collides(index, dest)) {
            executor_.fail(fileStep(), path, fso::FsError::CaseCollision);
            executor_.countDown(path, bytesOf(source));
            continue;
        }
        if (caseTwins.cancelled())
            return false;
        if (executor_.refusesName(folder, file.name)) {
            executor_.fail(fileStep(), path, fso::FsError::NameRefused);
            executor_.countDown(path, bytesOf(source));
            continue;
        }
        fso::Occupant occupant = existing ? existing->occupantOf(dest) : fso::Occupant::Nothing;
        if (occupant != fso::Occupant::Nothing && existing->wasFree(file.name)) {
            // Taken since the walk came here: by this run, under another spelling.
            executor_.fail(fileStep(), path, fso::FsError::CaseCollision);
            executor_.countDown(path, bytesOf(source));
            continue;
        }
        if (occupant == fso::Occupant::Folder && clearedForAnotherKind(folder, file.name, true))
            occupant = fso::Occupant::Nothing;
        if (occupant == fso::Occupant::Folder) {
            // A folder where the file goes: never replaced.
            executor_.fail(fileStep(), path, std::make_error_code(std::errc::file_exists));
            executor_.countDown(path, bytesOf(source));
            continue;
        }
        std::optional<ItemOutcome> outcome = options_.mode == MODE_MOVE ? ItemOutcome::Moved : ItemOutcome::Copied;
        if (occupant == fso::Occupant::File)
            outcome = mirrors() ? decideChangedFile(source, dest) : decideExistingFile(source, dest, path);
        if (cancel_.cancelled())
            return false;
        if (!outcome) {
            executor_.tell(ItemOutcome::Skipped, path);
            executor_.countDown(path, bytesOf(source));
            continue;
        }
        FileStep step{*outcome, path, source, dest, file.kind, std::nullopt};
        // Only a file new to OUT is linked to the earlier backup.
        if (folder.previous && *outcome == ItemOutcome::Copied)
            step.earlier = Place{folder.previous, file.name};
        executor_.writeFile(std::move(step));
        handedOver = true;
    }
    return true;
}

// --- folders ----------------------------------------------------------------------------

// The folder step: makes the destination folder of a folder below IN, and
// asks when it exists already. A link or a file in its place is a failure,
// and nothing is asked or written through it. made: this run made it.
TreeWalk::Entry TreeWalk::enterDestination(const FolderPair& parent, const std::string& name, FolderPair& folder,
                                           bool& made)
{
    const std::string relative = folder.source->relative();
    std::error_code error = executor_.makeFolder(parent, name);
    if (error == fso::FsError::NotAFolder && clearedForAnotherKind(parent, name, false))
        error = executor_.makeFolder(parent, name);
    made = !error;
    bool answeredNo = false;
    if (error == std::errc::file_exists) {
        error = {};
        if (!folderOverwriteAll_) {
            switch (answers_.folder({relative, folder.path, destinationOf(relative)})) {
            case FolderAnswer::Yes: break;
            case FolderAnswer::All: folderOverwriteAll_ = true; break;
            case FolderAnswer::No: answeredNo = true; break;
            case FolderAnswer::Cancel: cancel_.cancel(); return Entry::NotHad;
            }
        }
    }
    if (!error)
        error = executor_.openFolder(parent, name, made, folder.dest);
    if (error) {
        executor_.fail(FailedStep::CreateFolder, destinationOf(relative), error);
        return Entry::NotHad;
    }
    folder.attributesDiffer = !made && mirrors() && folder.dest
                              && fso::folderAttributesDiffer(*folder.source, *folder.dest);
    executor_.tell(made ? ItemOutcome::FolderCreated : ItemOutcome::FolderEntered, folder.path);
    return answeredNo ? Entry::OwnFilesSkipped : Entry::Walked;
}

// The folder's place in the earlier backup, where there is one. Only the
// levels that are held open have it, so that it costs no descriptors where a
// deep tree lets go of its folders: further down, files are copied.
void TreeWalk::openPreviousFolder(const FolderPair& parent, const std::string& name, FolderPair& folder)
{
    if (parent.previous && folder.depth <= levelsHeldOpen())
        fso::openSubFolder(parent.previous, name, folder.previous);
}

// A folder that is not walked still has its files counted down, so that the
// figure reaches 100: they are counted, not tried, and no failure is told
// for any of them. Without a count there is no figure to keep.
void TreeWalk::countDownUnentered(const FolderRef& source)
{
    if (!options_.countFirst)
        return;
    std::int32_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::string> subFolders;
    fso::EntryFilter taken;
    if (!exclusions_.empty())
        taken = [&](const std::string& name, bool isFolder) {
            return !exclusions_.excludes(source->relative(), name, isFolder);
        };
    if (fso::countFolder(*source, files, subFolders, options_.countBytes ? &bytes : nullptr, taken))
        return;
    executor_.countDownUnseen(files, bytes);
    for (const std::string& name : subFolders) {
        if (cancel_.cancelled())
            return;
        FolderRef sub;
        if (!fso::openSubFolder(source, name, sub))
            countDownUnentered(sub);
    }
}

// A folder below IN: opened without following a link, so that a folder
// swapped for a link during the run is never entered; its destination made,
// or asked about. siblings: the destinations of the folders of the same
// parent so far.
void TreeWalk::walkSubFolder(FolderPair& parent, const std::string& name, SiblingDestinations& siblings)
{
    if (cancel_.cancelled())
        return;
    executor_.eventPoint();
    FolderPair folder{childPath(parent.path, name), nullptr, nullptr, false, parent.depth + 1, nullptr, {}};
    executor_.showPath(folder.path);
    if (std::error_code error = fso::openSubFolder(parent.source, name, folder.source)) {
        executor_.fail(FailedStep::ListFolder, folder.path, error);
        return;
    }
    // OUT's own folder met inside IN by a second path, such as a bind mount
    // made during the run: entering it would copy the run into itself.
    if (executor_.isDestinationRoot(*folder.source)) {
        executor_.fail(FailedStep::ListFolder, folder.path, fso::FsError::OutFolderItself);
        return;
    }
    bool made = false;
    const Entry entry = enterDestination(parent, name, folder, made);
    if (cancel_.cancelled())
        return;
    if (entry == Entry::NotHad) {
        countDownUnentered(folder.source);
        return;
    }
    siblings.notice(parent, name, folder, executor_);
    openPreviousFolder(parent, name, folder);
    // A file under way holds its folders open: where descriptors are few,
    // the files above end before their folders are let go of.
    if (parent.depth >= levelsHeldOpen() && fewDescriptors() && !executor_.settle())
        return;
    const std::optional<ParkedPair> parked = parkParent(parent, folder);
    const bool handedOver = walkFolder(folder, made, entry == Entry::OwnFilesSkipped);
    if (folder.source && entry == Entry::Walked && !cancel_.cancelled())
        executor_.finishFolder(folder, handedOver);
    if (parked)
        unparkParent(parent, folder, *parked);
}

void TreeWalk::walkSubFolders(FolderPair& folder, const std::vector<std::string>& names)
{
    SiblingDestinations siblings;
    for (const std::string& name : names) {
        walkSubFolder(folder, name, siblings);
        executor_.eventPoint();
        if (cancel_.cancelled())
            return;
        if (folder.lost) {
            executor_.fail(FailedStep::ListFolder, folder.path, folder.lost);
            return;
        }
    }
}

// The file step and the subfolder step of one folder. A folder answered no
// has none of its own files handled (skipOwnFiles), but its subfolders are
// still visited. True when it handed files of its own over. Memory that runs
// out in it is its failure: the walk goes on with the next folder, as after
// any other.
bool TreeWalk::walkFolder(FolderPair& folder, bool destFolderIsNew, bool skipOwnFiles)
{
    bool handedOver = false;
    try {
        walkFolderContent(folder, destFolderIsNew, skipOwnFiles, handedOver);
    } catch (const std::bad_alloc&) {
        executor_.fail(FailedStep::ListFolder, folder.path, std::make_error_code(std::errc::not_enough_memory));
    }
    return handedOver;
}

void TreeWalk::walkFolderContent(FolderPair& folder, bool destFolderIsNew, bool skipOwnFiles, bool& handedOver)
{
    fso::FolderListing listing;
    if (std::error_code error = fso::listFolder(*folder.source, listing)) {
        executor_.fail(FailedStep::ListFolder, folder.path, error);
        return;
    }
    exclusions_.filter(folder.source->relative(), listing);
    ownFile_.leaveOut(*folder.source, listing);
    if (skipOwnFiles) {
        std::int64_t bytes = 0;
        for (const fso::FileEntry& file : listing.files) {
            executor_.tell(ItemOutcome::Skipped, childPath(folder.path, file.name));
            bytes += bytesOf({folder.source, file.name});
        }
        executor_.countDownUnseen(static_cast<std::int32_t>(listing.files.size()), bytes);
    } else if (!decideFiles(folder, destFolderIsNew, listing.files, handedOver)) {
        return;
    }
    walkSubFolders(folder, listing.subFolderNames);
}

// The earlier backup, where files may be linked to: its folder is taken from
// the folder that holds it without following a link, so that a link swapped
// in for it leads nowhere outside. None: every file is copied.
void TreeWalk::openEarlierBackup(FolderPair& root)
{
    FolderRef holder;
    if (options_.mode == MODE_COPY && !options_.linkFrom.empty()
        && !fso::openRootFolder(options_.linkFrom.parent_path(), holder))
        fso::openSubFolder(holder, options_.linkFrom.filename().native(), root.previous);
}

// IN itself: its files go straight into OUT, which the run does not make.
void TreeWalk::walkRoot()
{
    if (cancel_.cancelled())
        return;
    executor_.eventPoint();
    FolderPair root{source_.native(), nullptr, executor_.destRoot(), false, 0, nullptr, {}};
    executor_.showPath(source_.native());
    if (std::error_code error = fso::openRootFolder(source_, root.source)) {
        executor_.fail(FailedStep::ListFolder, source_.native(), error);
        return;
    }
    if (const std::error_code error = executor_.destRootError()) {
        executor_.fail(FailedStep::CreateFolder, executor_.destRootPath(), error);
        countDownUnentered(root.source);
        return;
    }
    openEarlierBackup(root);
    const bool handedOver = walkFolder(root, false, false);
    // A mirror keeps OUT's own attributes as IN's too, which no item tells.
    if (mirrors() && root.dest && !cancel_.cancelled())
        executor_.finishFolder(root, handedOver);
}

void TreeWalk::walk()
{
    walkRoot();
}

} // namespace vantro
