#pragma once

// What a mirror removes from OUT: every file, link and folder that IN no
// longer holds.

#include "exclusions.h"
#include "file_system_object.h"
#include "run_types.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// Decides the removals and carries them out, or only tells them (a dry run).
// Each removal is told once it has taken effect, a folder's after its
// content's; a stop ends the removals before the next name, and a folder
// that still holds something is not told. Nothing outside OUT is touched:
// no link is followed, and no folder where another filesystem is mounted is
// entered or removed. A name that an exclusion leaves out stays, and so does
// everything in a folder whose source could not be listed.
class ExtraneousItems {
public:
    struct Told {
        std::function<void(ItemOutcome outcome, const std::string& inPath)> removed;
        std::function<void(const TransferFailure& failure)> failed;
    };

    // in and out: the two roots' paths, for texts; outRoot: OUT held open.
    ExtraneousItems(std::filesystem::path in, std::filesystem::path out, fso::FolderRef outRoot,
                    const RunOptions& options, const CancelToken& cancel, bool tellOnly, Told told);

    // The whole tree: what OUT holds below the folder of IN and its copy that
    // IN does not. A folder that lost names is made as its source is again;
    // OUT itself only where the run mirrors attributes (--existing changed).
    void removeBelow(const fso::FolderRef& source, const fso::FolderRef& dest);

    // One name of OUT in the way of an item of IN of another kind, with all
    // it holds. True when it is gone (a dry run: would be).
    bool removeInTheWay(const fso::FolderRef& destFolder, const std::string& name, bool isFolder);

private:
    bool removeFolderTree(const fso::FolderRef& parent, const std::string& name);
    bool removeOne(const fso::FolderRef& parent, const std::string& name, bool isFolder);
    bool keeps(const fso::OpenFolder& dest, const std::string& name, bool isFolder) const;
    void restoreFolder(const fso::FolderRef& source, const fso::FolderRef& dest);
    std::string inPathOf(const fso::OpenFolder& folder, const std::string& name) const;
    std::string outPathOf(const fso::OpenFolder& folder, const std::string& name) const;

    const std::filesystem::path in_;
    const std::filesystem::path out_;
    const fso::FolderRef outRoot_;
    const Exclusions exclusions_;
    const CancelToken& cancel_;
    const bool tellOnly_;
    const bool restoresRoot_;
    const Told told_;
    fso::CopySettings settings_;
};

// The removals of a run with RunOptions::removeExtraneous, once its copies
// are on the disk: each told to the run's journal, each failure to its list.
// None after a stop, nor where the run could not put its copies on the disk.
void removeExtraneousItems(const std::filesystem::path& in, const std::filesystem::path& out,
                           const RunOptions& options, const CancelToken& cancel, RunResult& result, bool tellOnly);

} // namespace vantro
