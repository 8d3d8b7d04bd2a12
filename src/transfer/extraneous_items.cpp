/*
 * Walks OUT beside IN and removes from OUT the names that IN does not hold, or only tells of them
 * in a dry run. removeExtraneousItems opens both roots and starts removeBelow, which compares one
 * pair of folders, goes down into those that both sides hold and hands the others to
 * removeFolderTree and removeOne. Deleting and telling of a removal both happen in removeOne. Its
 * bool travels back up: a folder goes only when its content went, and a folder that lost a name
 * gets its source's attributes again.
 */
#include "extraneous_items.h"

#include "path_text.h"

#include <algorithm>
#include <set>
#include <utility>

namespace vantro {
namespace {

namespace fs = std::filesystem;
using fso::FolderRef;

// Files and folders share one set, so a name counts as held whatever its kind on the other side.
std::set<std::string> namesOf(const fso::FolderListing& listing)
{
    std::set<std::string> names(listing.subFolderNames.begin(), listing.subFolderNames.end());
    for (const fso::FileEntry& file : listing.files)
        names.insert(file.name);
    return names;
}

// Either part may be empty: no relative means root itself, no name means the folder itself. With
// root /out, relative a and name x it gives the path of x in /out/a.
std::string below(const fs::path& root, const std::string& relative, const std::string& name)
{
    std::string path = relative.empty() ? root.native() : childPath(root.native(), relative);
    return name.empty() ? path : childPath(path, name);
}

} // namespace

// The token is held by reference and must outlive the object. outRoot stays open as the yardstick
// for the mount checks, and the two paths serve only to word what is told.
ExtraneousItems::ExtraneousItems(fs::path in, fs::path out, FolderRef outRoot, const RunOptions& options,
                                 const CancelToken& cancel, bool tellOnly, Told told)
    : in_(std::move(in)), out_(std::move(out)), outRoot_(std::move(outRoot)), exclusions_(options.excluded),
      cancel_(cancel), tellOnly_(tellOnly), restoresRoot_(options.existing == ExistingPolicy::Changed),
      told_(std::move(told))
{
    settings_.keepAttributes = options.keepAttributes;
    settings_.mirrorsAttributes = true;
}

std::string ExtraneousItems::inPathOf(const fso::OpenFolder& folder, const std::string& name) const
{
    return below(in_, folder.relative(), name);
}

std::string ExtraneousItems::outPathOf(const fso::OpenFolder& folder, const std::string& name) const
{
    return below(out_, folder.relative(), name);
}

// What is left out of the run is not the mirror's to remove, and a copy
// under a temporary name is a killed run's, which the next run into its
// folder removes anyway.
bool ExtraneousItems::keeps(const fso::OpenFolder& dest, const std::string& name, bool isFolder) const
{
    return fso::isTemporaryName(name) || exclusions_.excludes(dest.relative(), name, isFolder);
}

void ExtraneousItems::removeBelow(const FolderRef& source, const FolderRef& dest)
{
    fso::FolderListing held, there;
    // Must return here: with an empty listing of IN, every name in the copy would look extraneous
    // and be removed.
    if (const std::error_code error = fso::listFolder(*source, held)) {
        told_.failed({FailedStep::ListFolder, inPathOf(*source, {}), error});
        return;
    }
    if (const std::error_code error = fso::listFolder(*dest, there)) {
        told_.failed({FailedStep::ListFolder, outPathOf(*dest, {}), error});
        return;
    }
    const std::set<std::string> heldNames = namesOf(held);
    bool lostNames = false;
    for (const fso::FileEntry& file : there.files) {
        // Leaves the loop, not the method, so a folder that has already lost names is still
        // restored below after a stop.
        if (cancel_.cancelled())
            break;
        // Compared with both kinds of IN's names: where IN holds a folder a and OUT a file a, the
        // file stays here. The |= keeps an earlier true when a later removal fails.
        if (!heldNames.contains(file.name) && !keeps(*dest, file.name, false))
            lostNames |= removeOne(dest, file.name, false);
    }
    for (const std::string& name : there.subFolderNames) {
        if (cancel_.cancelled())
            break;
        // Asked before the comparison, so an excluded folder is not entered even when IN holds it
        // too.
        if (keeps(*dest, name, true))
            continue;
        // Relies on listFolder giving subfolder names sorted. Only a name that is a folder on both
        // sides is descended into.
        if (std::binary_search(held.subFolderNames.begin(), held.subFolderNames.end(), name)) {
            FolderRef sourceSub, destSub;
            if (!fso::openSubFolder(source, name, sourceSub) && !fso::openSubFolder(dest, name, destSub)
                && fso::onOneMount(*destSub, *outRoot_))
                removeBelow(sourceSub, destSub);
        } else if (!heldNames.contains(name)) {
            // A file of IN in a folder's place has been told about by the walk.
            lostNames |= removeFolderTree(dest, name);
        }
    }
    // OUT itself takes IN's attributes only in a mirror of them.
    if (lostNames && !tellOnly_ && (!dest->relative().empty() || restoresRoot_))
        restoreFolder(source, dest);
}

bool ExtraneousItems::removeInTheWay(const FolderRef& destFolder, const std::string& name, bool isFolder)
{
    // The name itself is not asked of the exclusions here, only what lies in it.
    return isFolder ? removeFolderTree(destFolder, name) : removeOne(destFolder, name, false);
}

// Depth first: the folder goes once it is empty. An excluded name in it
// stays, and so the folder does too.
bool ExtraneousItems::removeFolderTree(const FolderRef& parent, const std::string& name)
{
    FolderRef folder;
    if (const std::error_code error = fso::openSubFolder(parent, name, folder)) {
        // The listing is older than this open, so the name may have changed its kind since; it is
        // then removed as a file.
        if (error == fso::FsError::NotAFolder)
            return removeOne(parent, name, false);  // a file by now
        told_.failed({FailedStep::RemoveExtraneous, outPathOf(*parent, name), error});
        return false;
    }
    // Comes before the listing, so nothing inside a mounted filesystem is looked at, let alone
    // removed. The false returned also keeps the folders above it.
    if (!fso::onOneMount(*folder, *outRoot_)) {
        told_.failed({FailedStep::RemoveExtraneous, outPathOf(*parent, name),
                      std::make_error_code(std::errc::device_or_resource_busy)});
        return false;
    }
    fso::FolderListing listing;
    if (const std::error_code error = fso::listFolder(*folder, listing)) {
        told_.failed({FailedStep::ListFolder, outPathOf(*folder, {}), error});
        return false;
    }
    bool emptied = true;
    for (const fso::FileEntry& file : listing.files) {
        if (cancel_.cancelled())
            return false;
        // The &= runs its right side even once emptied is false, so one kept or failed file does
        // not spare the others. With *.bak excluded, a folder of x.bak and y.txt loses y.txt,
        // keeps x.bak and stays.
        emptied &= !exclusions_.excludes(folder->relative(), file.name, false) && removeOne(folder, file.name, false);
    }
    for (const std::string& sub : listing.subFolderNames) {
        if (cancel_.cancelled())
            return false;
        emptied &= !exclusions_.excludes(folder->relative(), sub, true) && removeFolderTree(folder, sub);
    }
    // The stop is asked once more because it may have come during the last entry. In a dry run the
    // content is still there, but each removeOne returned true, so the folder is told as well,
    // after its content.
    return emptied && !cancel_.cancelled() && removeOne(parent, name, true);
}

bool ExtraneousItems::removeOne(const FolderRef& parent, const std::string& name, bool isFolder)
{
    // A dry run skips only the deletion: it tells and returns the same as a real removal, so the
    // callers decide alike in both.
    if (!tellOnly_) {
        if (const std::error_code error = fso::removeName(*parent, name, isFolder)) {
            told_.failed({FailedStep::RemoveExtraneous, outPathOf(*parent, name), error});
            return false;
        }
    }
    // Removals are told under the path the item would have in IN, failures under the path in OUT
    // that could not be removed.
    told_.removed(isFolder ? ItemOutcome::FolderRemoved : ItemOutcome::Removed, inPathOf(*parent, name));
    return true;
}

// A name given or taken moves the folder's times, and a removal may have
// raised its mode: it is made as its source is again.
void ExtraneousItems::restoreFolder(const FolderRef& source, const FolderRef& dest)
{
    if (const std::error_code error = fso::mirrorFolderAttributes(*source, *dest, settings_))
        told_.failed({FailedStep::SetFolderAttributes, outPathOf(*dest, {}), error});
}

void removeExtraneousItems(const fs::path& in, const fs::path& out, const RunOptions& options,
                           const CancelToken& cancel, RunResult& result, bool tellOnly)
{
    const auto& failures = result.failures.entries();
    if (!options.removeExtraneous || options.mode != MODE_COPY || cancel.cancelled()
        || std::any_of(failures.begin(), failures.end(),
                       [](const TransferFailure& failure) { return failure.step == FailedStep::FlushToDisk; }))
        return;
    FolderRef source, dest;
    // A dry run into an OUT it would make has nothing to remove.
    if (fso::openRootFolder(in, source) || fso::openRootFolder(out, dest))
        return;
    // Both functions hold result by reference. That holds good because the object using them lives
    // only until removeBelow returns.
    const ExtraneousItems::Told told{
        [&result](ItemOutcome outcome, const std::string& inPath) { result.noteDone(outcome, inPath); },
        [&result](const TransferFailure& failure) { result.failures.record(failure.step, failure.path, failure.error); }};
    ExtraneousItems(in, out, dest, options, cancel, tellOnly, told).removeBelow(source, dest);
}

} // namespace vantro
