#include "tree_transfer.h"

#include "answers.h"
#include "durable_run.h"
#include "exclusions.h"
#include "extraneous_items.h"
#include "file_system_object.h"
#include "parked_folders.h"
#include "path_text.h"
#include "run_executor.h"
#include "tree_walk.h"

#include <memory>
#include <optional>

namespace vantro::Module1 {
namespace {

namespace fs = std::filesystem;
using fso::FolderRef;

// The count before the transfer: every file below IN that the run takes,
// for the percent figure, and their bytes where asked, for the time left.
class CountPass {
public:
    CountPass(const RunOptions& options, const CancelToken& cancel, RunResult& result, TransferView& view)
        : options_(options), cancel_(cancel), result_(result), view_(view), exclusions_(options.excluded)
    {
    }

    void count(const fs::path& source)
    {
        FolderRef root;
        const std::error_code error = fso::openRootFolder(source, root);
        countTree(root, error, source.native(), 0);
        result_.totalFiles = result_.remainingFiles.load();
    }

private:
    // Counts the tree of one folder, which could be opened or not
    // (openError). Far below the root the folder is let go of while its
    // subfolders are counted, as in the walk; folder is then the one taken
    // back, or nothing.
    void countTree(FolderRef& folder, std::error_code openError, const std::string& path, int depth)
    {
        if (cancel_.cancelled())
            return;
        view_.countingFolder(path);
        view_.processEvents();

        std::int32_t fileCount = 0;
        std::vector<std::string> subFolderNames;
        if (!openError)
            openError = countFolder(*folder, fileCount, subFolderNames);
        if (openError) {
            result_.failures.record(FailedStep::ListFolder, path, openError);
            return;
        }
        result_.remainingFiles += fileCount;
        for (const std::string& name : subFolderNames) {
            FolderRef sub;
            const std::error_code error = fso::openSubFolder(folder, name, sub);
            std::optional<fso::ParkedFolder> parked;
            if (!error && depth >= levelsHeldOpen())
                parked = fso::park(folder);
            countTree(sub, error, childPath(path, name), depth + 1);
            if (!parked)
                continue;
            const std::error_code lost =
                sub ? fso::unparkFromChild(*sub, *parked, folder) : fso::FsError::FolderMoved;
            if (lost) {
                result_.failures.record(FailedStep::ListFolder, path, lost);
                return;
            }
        }
    }

    // The files and subfolders of one folder that the run takes.
    std::error_code countFolder(const fso::OpenFolder& folder, std::int32_t& fileCount,
                                std::vector<std::string>& subFolderNames) const
    {
        std::int64_t bytes = 0;
        fso::EntryFilter taken;
        if (!exclusions_.empty())
            taken = [&](const std::string& name, bool isFolder) {
                return !exclusions_.excludes(folder.relative(), name, isFolder);
            };
        const std::error_code error =
            fso::countFolder(folder, fileCount, subFolderNames, options_.countBytes ? &bytes : nullptr, taken);
        result_.totalBytes += bytes;
        return error;
    }

    const RunOptions& options_;
    const CancelToken& cancel_;
    RunResult& result_;
    TransferView& view_;
    const Exclusions exclusions_;
};

} // namespace

void countAndCopyTree(const fs::path& source, const fs::path& dest, const RunOptions& options, CancelToken& cancel,
                      RunResult& result, TransferView& view, const std::function<void()>& afterCount)
{
    raiseOpenFolderLimit();
    result.remainingFiles = 0;
    if (!cancel.cancelled() && options.countFirst)
        CountPass(options, cancel, result, view).count(source);
    if (afterCount)
        afterCount();
    RunExecutor executor(source, dest, options, cancel, result, view);
    const std::unique_ptr<Answers> answers = options.existing == ExistingPolicy::Ask
                                                 ? viewAnswers(view, executor, cancel)
                                                 : policyAnswers(options.existing);
    TreeWalk(source, options, cancel, executor, *answers).walk();
    executor.finish();
    removeExtraneousItems(source, dest, options, cancel, result, false);
}

} // namespace vantro::Module1
