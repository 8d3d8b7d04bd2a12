#pragma once

// A deep tree within the descriptor limit: the walk keeps its folders open
// for the first levels only. A folder further down lets go of both of its
// folders while its subfolders are walked and takes them back through "..",
// so that a tree of any depth fits, while a tree of usual depth pays nothing.

#include "walk_steps.h"

#include <optional>

namespace vantro {

// Levels of the walk that keep their folders open all the time: at most 32,
// and fewer where the descriptor limit leaves no room for them beside the
// workers' files and the batches' copies.
int levelsHeldOpen();

// Whether the limit holds fewer levels than the most: each file under way
// then holds descriptors that the levels need.
bool fewDescriptors();

// Sizes the levels from the descriptor limit, at a run's start once the limit
// has been raised.
void sizeLevelsHeldOpen();

struct ParkedPair {
    fso::ParkedFolder source;
    std::optional<fso::ParkedFolder> dest;  // none where the destination is only planned
};

// Lets go of the parent's folders while the child, which holds its own, is
// walked.
std::optional<ParkedPair> parkParent(FolderPair& parent, const FolderPair& child);

// Takes the parent's folders back from the child. A folder that is no
// longer the one let go of is not entered again: the parent's walk ends
// there, and parent.lost says why.
void unparkParent(FolderPair& parent, const FolderPair& child, const ParkedPair& parked);

} // namespace vantro
