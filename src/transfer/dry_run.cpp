#include "dry_run.h"

#include "answers.h"
#include "case_fold.h"
#include "durable_run.h"
#include "extraneous_items.h"
#include "path_text.h"
#include "tree_walk.h"
#include "walk_steps.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace vantro {
namespace {

namespace fs = std::filesystem;

// Tells the walk's steps and carries none of them out. A folder the run
// would make is planned: it stays empty in the walk, and everything below it
// is new. The facts a run learns by writing (whether two names meet on a
// filesystem that ignores case) come from OUT's filesystem as it is.
class DryRunExecutor : public StepExecutor {
public:
    DryRunExecutor(const fs::path& in, const fs::path& out, const RunOptions& options, CancelToken& cancel,
                   RunResult& result)
        : options_(options), cancel_(cancel), result_(result), inPath_(in.native()), destPath_(out.native())
    {
        fso::openRootFolder(in, sourceRoot_);
        if (const std::error_code error = fso::openRootFolder(out, destRoot_); error != std::errc::no_such_file_or_directory)
            destRootError_ = error;
        if (destRoot_) {
            destRootIdentity_ = fso::identityOf(*destRoot_);
            rootFoldsCase_ = fso::namesFoldCase(*destRoot_);
        }
        // A dated folder not made yet lies in OUT's filesystem.
        if (!destRoot_)
            fso::openRootFolder(out.parent_path(), destFilesystem_);
        else
            destFilesystem_ = destRoot_;
    }

    const fso::FolderRef& destRoot() const override { return destRoot_; }
    std::error_code destRootError() const override { return destRootError_; }
    const std::string& destRootPath() const override { return destPath_; }
    bool isDestinationRoot(const fso::OpenFolder& folder) const override
    {
        return destRootIdentity_ && fso::identityOf(folder) == destRootIdentity_;
    }
    bool removesLeftovers() const override { return false; }

    std::error_code makeFolder(const FolderPair& parent, const std::string& name) override
    {
        if (plannedUnderAnotherName(parent, name))
            return std::make_error_code(std::errc::file_exists);
        if (!parent.dest)
            return {};
        switch (fso::occupantOf({parent.dest, name})) {
        case fso::Occupant::Nothing: return {};
        case fso::Occupant::Folder: return std::make_error_code(std::errc::file_exists);
        case fso::Occupant::File: break;
        }
        if (plannedRemovals_.contains(relativeOf(parent, name)))
            return {};
        return fso::FsError::NotAFolder;
    }

    std::error_code openFolder(const FolderPair& parent, const std::string& name, bool made,
                               fso::FolderRef& dest) override
    {
        if (made || plannedUnderAnotherName(parent, name))
            return {};
        return fso::openSubFolder(parent.dest, name, dest);
    }

    void finishFolder(const FolderPair& folder, bool) override
    {
        if (folder.attributesDiffer)
            tell(ItemOutcome::FolderAttributesUpdated, folder.path);
    }

    // The run removes what stands in the way; here it is told, and the name
    // counts as free from then on.
    bool removeInTheWay(const FolderPair& folder, const std::string& name, bool isFolder) override
    {
        const ExtraneousItems::Told told{
            [this](ItemOutcome outcome, const std::string& inPath) { result_.noteDone(outcome, inPath); },
            [this](const TransferFailure& failure) { result_.failures.record(failure.step, failure.path, failure.error); }};
        if (!ExtraneousItems(inPath_, destPath_, destRoot_, options_, cancel_, true, told)
                 .removeInTheWay(folder.dest, name, isFolder))
            return false;
        plannedRemovals_.insert(relativeOf(folder, name));
        return true;
    }

    // Where no link can be made, the run copies.
    void writeFile(FileStep step) override
    {
        // A copy makes a device node anew, which only a privileged
        // process may; a move within one filesystem only renames it.
        const bool copies = step.outcome == ItemOutcome::Copied || step.outcome == ItemOutcome::Replaced;
        if (copies && step.kind != fso::EntryKind::Regular)
            if (const std::error_code error = fso::whyNodeCannotBeMade(step.source)) {
                fail(FailedStep::CopyFile, step.path, error);
                return;
            }
        tell(linksToEarlier(step) ? ItemOutcome::Linked : step.outcome, step.path);
    }

    void tell(ItemOutcome outcome, const std::string& path) override { result_.noteDone(outcome, path); }
    void fail(FailedStep step, const std::string& path, std::error_code error) override
    {
        result_.failures.record(step, path, error);
    }
    void countDown(const std::string&, std::int64_t) override {}
    void countDownUnseen(std::int32_t, std::int64_t) override {}
    void showPath(const std::string&) override {}

    bool exists(const FolderPair& folder, const std::string& name) override
    {
        if (folder.dest)
            return fso::fileExists({folder.dest, name});
        return foldsCase(folder) && twinWalkedEarlier(relativeOf(folder, name));
    }

    // Both names are there already, or the first would be written first:
    // the filesystem's own rule tells whether they are one.
    bool oneEntry(const FolderPair& folder, const std::string& a, const std::string& b) override
    {
        if (folder.dest && fso::occupantOf({folder.dest, a}) != fso::Occupant::Nothing
            && fso::occupantOf({folder.dest, b}) != fso::Occupant::Nothing)
            return fso::oneEntry(*folder.dest, a, b);
        return foldsCase(folder);
    }

    bool listedAsSpelt(const FolderPair& parent, const std::string& name) override
    {
        if (parent.dest && fso::occupantOf({parent.dest, name}) == fso::Occupant::Folder)
            return fso::listedAsSpelt(*parent.dest, name);
        return !foldsCase(parent);
    }

    bool settle() override { return !cancel_.cancelled(); }
    void eventPoint() override {}
    void finishAll() override {}

private:
    // A file with several names is linked as one group: as its first name
    // is, its later ones are, wherever their own earlier copies are.
    bool linksToEarlier(const FileStep& step)
    {
        fso::SourceIdentity identity;
        if (!step.earlier) {
            if (groups_.empty() || !fso::fileIdentityOf(step.source, identity))
                return false;
            const auto group = groups_.find({identity.device, identity.inode});
            return group != groups_.end() && group->second;
        }
        const bool linked = linksLikely(*step.earlier->folder)
                            && fso::unchangedSinceEarlierCopy(step.source, *step.earlier, &identity);
        if (identity.names < 2)
            return linked;
        return groups_.try_emplace({identity.device, identity.inode}, linked).first->second;
    }

    bool linksLikely(const fso::OpenFolder& earlier)
    {
        if (!linksLikely_)
            linksLikely_ = destFilesystem_ && fso::hardLinksLikely(earlier, *destFilesystem_);
        return *linksLikely_;
    }

    bool foldsCase(const FolderPair& folder) const
    {
        return folder.dest ? fso::namesFoldCase(*folder.dest) : rootFoldsCase_;
    }

    static std::string relativeOf(const FolderPair& folder, const std::string& name)
    {
        const std::string& relative = folder.source->relative();
        return relative.empty() ? name : childPath(relative, name);
    }

    // A destination folder that the run would have made for a folder of
    // another spelling by then, where OUT's filesystem takes the two names
    // for one: the run finds it there.
    bool plannedUnderAnotherName(const FolderPair& parent, const std::string& name)
    {
        return foldsCase(parent) && twinWalkedEarlier(relativeOf(parent, name));
    }

    // Whether IN holds the path under another spelling that the walk reaches
    // first: its name sorts first where the two first differ.
    bool twinWalkedEarlier(const std::string& relative) const
    {
        std::vector<std::string> names;
        for (std::size_t start = 0, end; start <= relative.size(); start = end + 1) {
            end = std::min(relative.find('/', start), relative.size());
            names.push_back(relative.substr(start, end - start));
        }
        return sourceRoot_ && spelledEarlier(sourceRoot_, names, 0, false);
    }

    bool spelledEarlier(const fso::FolderRef& folder, const std::vector<std::string>& names, std::size_t level,
                        bool earlier) const
    {
        fso::FolderListing listing;
        if (fso::listFolder(*folder, listing))
            return false;
        const std::string& name = names[level];
        const bool last = level + 1 == names.size();
        const auto candidate = [&](const std::string& other) {
            return foldCase(other) == foldCase(name) && (earlier || other <= name);
        };
        if (last) {
            const auto walkedFirst = [&](const std::string& other) { return candidate(other) && (earlier || other < name); };
            return std::any_of(listing.files.begin(), listing.files.end(),
                               [&](const fso::FileEntry& f) { return walkedFirst(f.name); })
                   || std::any_of(listing.subFolderNames.begin(), listing.subFolderNames.end(), walkedFirst);
        }
        for (const std::string& other : listing.subFolderNames) {
            fso::FolderRef sub;
            if (candidate(other) && !fso::openSubFolder(folder, other, sub)
                && spelledEarlier(sub, names, level + 1, earlier || other < name))
                return true;
        }
        return false;
    }

    const RunOptions& options_;
    CancelToken& cancel_;
    RunResult& result_;
    const std::string inPath_;
    const std::string destPath_;
    std::set<std::string> plannedRemovals_;  // names of OUT in the way that the run would remove
    fso::FolderRef sourceRoot_;
    fso::FolderRef destRoot_;
    fso::FolderRef destFilesystem_;
    std::optional<bool> linksLikely_;
    // The files with several names met so far: whether their group is linked.
    std::map<std::pair<dev_t, ino_t>, bool> groups_;
    std::error_code destRootError_;
    std::optional<fso::FolderIdentity> destRootIdentity_;
    bool rootFoldsCase_ = false;
};

} // namespace

void dryRun(const fs::path& in, const fs::path& out, const RunOptions& options, CancelToken& cancel,
            RunResult& result, const std::function<void(const std::string& sourcePath)>& asked)
{
    raiseOpenFolderLimit();
    DryRunExecutor executor(in, out, options, cancel, result);
    const std::unique_ptr<Answers> answers =
        options.existing == ExistingPolicy::Ask ? toldAnswers(asked) : policyAnswers(options.existing);
    TreeWalk(in, options, cancel, executor, *answers).walk();
    removeExtraneousItems(in, out, options, cancel, result, true);
}

} // namespace vantro
