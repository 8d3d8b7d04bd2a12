#include "parked_folders.h"

namespace vantro {

std::optional<ParkedPair> parkParent(FolderPair& parent, const FolderPair& child)
{
    if (parent.depth < kLevelsHeldOpen || !child.source || (parent.dest && !child.dest))
        return std::nullopt;
    fso::FolderRef source = parent.source, dest = parent.dest;
    std::optional<fso::ParkedFolder> parkedSource = fso::park(source);
    if (!parkedSource)
        return std::nullopt;
    std::optional<fso::ParkedFolder> parkedDest;
    if (dest && !(parkedDest = fso::park(dest)))
        return std::nullopt;
    parent.source.reset();
    parent.dest.reset();
    return ParkedPair{std::move(*parkedSource), std::move(parkedDest)};
}

void unparkParent(FolderPair& parent, const FolderPair& child, const ParkedPair& parked)
{
    const auto unpark = [&parent](const fso::FolderRef& childFolder, const fso::ParkedFolder& parkedFolder,
                                  fso::FolderRef& folder) {
        const std::error_code error = childFolder ? fso::unparkFromChild(*childFolder, parkedFolder, folder)
                                                  : fso::FsError::FolderMoved;
        if (error && !parent.lost)
            parent.lost = error;
    };
    unpark(child.source, parked.source, parent.source);
    if (parked.dest)
        unpark(child.dest, *parked.dest, parent.dest);
    if (!parent.source)
        parent.dest.reset();
}

} // namespace vantro
