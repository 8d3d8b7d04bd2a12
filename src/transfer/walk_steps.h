#pragma once

// What the walk decides, and what carries its decisions out or tells them:
// the real run, which writes; the dry run, which only tells. Both get the
// same steps from the same walk, so a dry run shows exactly what the run
// would do, its guards included.

#include "file_system_object.h"
#include "run_types.h"

#include <optional>
#include <string>
#include <system_error>

namespace vantro {

// One folder of the walk: where it is read from and where it is written to.
struct FolderPair {
    std::string path;  // the source folder, for texts and the failure list
    fso::FolderRef source;
    // Its destination folder. Empty where a dry run only plans to make it,
    // and where a deep tree let go of it for a while.
    fso::FolderRef dest;
    // Its destination is one that this run entered for a source folder of
    // another name (X and x on a filesystem that ignores case), or lies
    // below such a one: a destination file there may be one this run wrote.
    bool meetsCaseTwin = false;
    int depth = 0;  // 0 for the folder the walk starts at
    // The same folder in an earlier backup, where files may be linked to.
    fso::FolderRef previous;
    // Why the walk lost its folders while a deep subfolder was walked.
    std::error_code lost;
    // A mirror's existing destination folder that differed from its source
    // in its attributes when the walk came to it: its finish tells it.
    bool attributesDiffer = false;
};

// A file the walk has decided to write.
struct FileStep {
    ItemOutcome outcome;  // Copied, Replaced, Moved, MovedReplacing or AttributesUpdated
    std::string path;     // the source, for texts and the failure list
    fso::Place source;
    fso::Place dest;
    fso::EntryKind kind = fso::EntryKind::Unknown;
    // Its copy in an earlier backup: where the file has not changed since,
    // the step becomes a hard link to it.
    std::optional<fso::Place> earlier;
    // Whether it may take the place of a file at its destination: only one
    // the walk found and that was confirmed, or that "all" covers.
    fso::Replace replace() const
    {
        return outcome == ItemOutcome::Replaced || outcome == ItemOutcome::MovedReplacing ? fso::Replace::Yes
                                                                                          : fso::Replace::No;
    }
};

// Carries out, or tells, the steps the walk decides, in the order it decides
// them. Every call comes from the walk's thread.
class StepExecutor {
public:
    virtual ~StepExecutor() = default;

    // OUT's own folder; empty where it is not there yet (a dry run into a
    // missing OUT) or could not be opened (why: destRootError).
    virtual const fso::FolderRef& destRoot() const = 0;
    virtual std::error_code destRootError() const = 0;
    virtual const std::string& destRootPath() const = 0;
    // Whether the folder is OUT's own, reached by another path.
    virtual bool isDestinationRoot(const fso::OpenFolder& folder) const = 0;
    // Whether a destination folder's listing also removes what a killed run
    // left there; a dry run changes nothing.
    virtual bool removesLeftovers() const = 0;
    // So many leftovers of an earlier run went from a destination folder.
    virtual void leftoversRemoved(std::size_t) {}

    // The folder step: makes the destination folder of a subfolder;
    // std::errc::file_exists where a real folder is there already.
    virtual std::error_code makeFolder(const FolderPair& parent, const std::string& name) = 0;
    // Opens the destination folder that makeFolder made (made) or found;
    // one that a dry run only planned stays empty.
    virtual std::error_code openFolder(const FolderPair& parent, const std::string& name, bool made,
                                       fso::FolderRef& dest) = 0;
    // The destination folder's content is done (handedOver: files of its own
    // were written): it gets its source's attributes.
    virtual void finishFolder(const FolderPair& folder, bool handedOver) = 0;

    // A mirror's name of OUT in the way of an item of IN of another kind goes,
    // with all it holds, each removal told; false where it stays.
    virtual bool removeInTheWay(const FolderPair& folder, const std::string& name, bool isFolder) = 0;

    // A file to write; counted down once it has ended.
    virtual void writeFile(FileStep step) = 0;
    // An item that takes effect at once, or a failure, told in its turn:
    // a folder made or entered, a file skipped, a file or folder refused.
    virtual void tell(ItemOutcome outcome, const std::string& path) = 0;
    virtual void fail(FailedStep step, const std::string& path, std::error_code error) = 0;
    // A file with nothing to write (folders only), or one that was told or
    // failed, counted down in its turn with its bytes (0 where they are not
    // counted) and shown as the path in hand.
    virtual void countDown(const std::string& path, std::int64_t bytes) = 0;
    // Files that are not looked at one by one (a folder answered no, or
    // one that could not be had), counted down in their turn.
    virtual void countDownUnseen(std::int32_t files, std::int64_t bytes) = 0;
    // The path in hand, in its turn.
    virtual void showPath(const std::string& path) = 0;

    // Whether the name is taken in the destination folder by now; after
    // settle(), what this run wrote there counts too.
    virtual bool exists(const FolderPair& folder, const std::string& name) = 0;
    // Whether two names of the destination folder are one entry there, as
    // on a filesystem that ignores case.
    virtual bool oneEntry(const FolderPair& folder, const std::string& a, const std::string& b) = 0;
    // Whether the name stands in the folder's listing as it is spelt.
    virtual bool listedAsSpelt(const FolderPair& folder, const std::string& name) = 0;
    // Whether the destination folder's filesystem refuses the name itself;
    // a dry run, which makes nothing to ask with, takes every name.
    virtual bool refusesName(const FolderPair&, const std::string&) { return false; }
    // Everything before has ended and has its name, so that the next
    // decision sees what this run wrote. False after a cancel.
    virtual bool settle() = 0;

    // An event point of the walk.
    virtual void eventPoint() = 0;
    // Everything decided so far has ended and been shown: before a question.
    virtual void finishAll() = 0;
};

} // namespace vantro
