#pragma once

// Names that differ only by case, where OUT's filesystem takes them for one
// (exFAT, FAT, shares): a file this run wrote there is never replaced by,
// nor mistaken for, the other one's older copy.

#include "walk_steps.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantro {

// Guards the files of one folder: each file that meets a name of this run
// is a failure of its own, and its source stays.
class CaseTwinGuard {
public:
    CaseTwinGuard(const FolderPair& folder, const std::vector<fso::FileEntry>& files, StepExecutor& executor);

    // Whether the file at index meets a name of this run; false after a
    // cancel too, which cancelled() then tells.
    bool collides(std::size_t index, const fso::Place& dest);
    bool cancelled() const { return cancelled_; }

private:
    bool settle();

    const FolderPair& folder_;
    const std::vector<fso::FileEntry>& files_;
    StepExecutor& executor_;
    const std::vector<long> twins_;
    bool settled_ = false;
    bool cancelled_ = false;
};

// The destinations of the folders of one parent so far, to tell when a
// folder's destination is one that an earlier one reached under another
// name: the same folder, or a name that differs only by case and is not
// listed under its own spelling.
class SiblingDestinations {
public:
    // Marks the folder (just entered, below parent) where it meets one.
    void notice(const FolderPair& parent, const std::string& name, FolderPair& folder, StepExecutor& executor);

private:
    struct IdentityHash {
        std::size_t operator()(const fso::FolderIdentity& id) const
        {
            return std::hash<ino_t>{}(id.inode) ^ (std::hash<dev_t>{}(id.device) << 1);
        }
    };
    std::unordered_set<fso::FolderIdentity, IdentityHash> identities_;
    std::unordered_set<std::string> foldedNames_;
};

} // namespace vantro
