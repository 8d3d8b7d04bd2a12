#include "dry_run.h"

#include "answers.h"
#include "durable_run.h"
#include "tree_walk.h"
#include "walk_steps.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

// Tells the walk's steps and carries none of them out. A folder the run
// would make is planned: it stays empty in the walk, and everything below it
// is new. The facts a run learns by writing (whether two names meet on a
// filesystem that ignores case) come from OUT's filesystem as it is.
class DryRunExecutor : public StepExecutor {
public:
    DryRunExecutor(const fs::path& out, CancelToken& cancel, RunResult& result)
        : cancel_(cancel), result_(result), destPath_(out.native())
    {
        if (const std::error_code error = fso::openRootFolder(out, destRoot_); error != std::errc::no_such_file_or_directory)
            destRootError_ = error;
        if (destRoot_) {
            destRootIdentity_ = fso::identityOf(*destRoot_);
            rootFoldsCase_ = fso::namesFoldCase(*destRoot_);
        }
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
        if (!parent.dest)
            return {};
        switch (fso::occupantOf({parent.dest, name})) {
        case fso::Occupant::Nothing: return {};
        case fso::Occupant::Folder: return std::make_error_code(std::errc::file_exists);
        case fso::Occupant::File: break;
        }
        return fso::FsError::NotAFolder;
    }

    std::error_code openFolder(const FolderPair& parent, const std::string& name, bool made,
                               fso::FolderRef& dest) override
    {
        return made ? std::error_code{} : fso::openSubFolder(parent.dest, name, dest);
    }

    void finishFolder(const FolderPair&, bool) override {}

    void writeFile(FileStep step) override
    {
        const bool linked = step.earlier && fso::unchangedSinceEarlierCopy(step.source, *step.earlier);
        tell(linked ? ItemOutcome::Linked : step.outcome, step.path);
    }

    void tell(ItemOutcome outcome, const std::string& path) override { result_.noteDone(outcome, path); }
    void fail(FailedStep step, const std::string& path, std::error_code error) override
    {
        result_.failures.record(step, path, error);
    }
    void countDown(const std::string&) override {}
    void countDownUnseen(std::int32_t) override {}
    void showPath(const std::string&) override {}

    bool exists(const fso::Place& dest) override { return dest.folder && fso::fileExists(dest); }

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
    bool foldsCase(const FolderPair& folder) const
    {
        return folder.dest ? fso::namesFoldCase(*folder.dest) : rootFoldsCase_;
    }

    CancelToken& cancel_;
    RunResult& result_;
    const std::string destPath_;
    fso::FolderRef destRoot_;
    std::error_code destRootError_;
    std::optional<fso::FolderIdentity> destRootIdentity_;
    bool rootFoldsCase_ = false;
};

} // namespace

void dryRun(const fs::path& in, const fs::path& out, const RunOptions& options, CancelToken& cancel,
            RunResult& result, const std::function<void(const std::string& sourcePath)>& asked)
{
    raiseOpenFolderLimit();
    DryRunExecutor executor(out, cancel, result);
    const std::unique_ptr<Answers> answers =
        options.existing == ExistingPolicy::Ask ? toldAnswers(asked) : policyAnswers(options.existing);
    TreeWalk(in, options, cancel, executor, *answers).walk();
}

} // namespace vantro
