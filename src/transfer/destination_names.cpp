/*
 * Tells what occupies a name in a destination folder, from sets the constructor fills once or,
 * while listed_ is false, by asking the filesystem on each call.
 */
#include "destination_names.h"

namespace vantro {

DestinationNames::DestinationNames(const fso::OpenFolder& folder, bool removeLeftovers)
{
    if (!fso::namesCompareExactly(folder)) {
        if (removeLeftovers)
            leftoversRemoved_ = fso::removeLeftoverTemporaries(folder);
        return;
    }
    fso::FolderListing listing;
    // A failed listing is not reported: listed_ stays false, lookups ask the filesystem, and no
    // leftovers are removed.
    if (fso::listFolder(folder, listing))
        return;
    // Has to come before the loop below, which moves the file names out of the listing.
    if (removeLeftovers)
        leftoversRemoved_ = fso::removeLeftoverTemporaries(folder, listing);
    files_.reserve(listing.files.size());
    for (fso::FileEntry& file : listing.files)
        files_.insert(std::move(file.name));
    folders_.insert(listing.subFolderNames.begin(), listing.subFolderNames.end());
    listed_ = true;
}

void DestinationNames::noteFreeNames(const fso::FolderRef& folder, const std::vector<fso::FileEntry>& files)
{
    if (listed_)
        return;
    for (const fso::FileEntry& file : files)
        if (fso::occupantOf({folder, file.name}) == fso::Occupant::Nothing)
            freeAtEntry_.insert(file.name);
}

fso::Occupant DestinationNames::occupantOf(const fso::Place& place) const
{
    if (!listed_)
        return fso::occupantOf(place);
    // The sets are not updated after construction, so a name first written later still gives
    // Nothing here.
    if (files_.contains(place.name))
        return fso::Occupant::File;
    return folders_.contains(place.name) ? fso::Occupant::Folder : fso::Occupant::Nothing;
}

} // namespace vantro
