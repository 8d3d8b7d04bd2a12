/*
 * Walks IN beside OUT and tells, through the PlannedSteps callbacks, which steps a run would take;
 * what would fail goes to the result's failures. planTree opens both roots and starts planFolder,
 * which lists a folder, drops excluded entries, plans the files and then recurses through
 * planSubFolder. An empty dest passed down the walk means that the folder is not in OUT yet, so
 * all below it counts as new.
 */
#include "dry_run.h"

#include "destination_names.h"
#include "durable_run.h"
#include "exclusions.h"
#include "file_system_object.h"
#include "path_text.h"

#include <optional>

namespace vantro {
namespace {

namespace fs = std::filesystem;
using fso::FolderRef;
using fso::Place;

class Planner {
public:
    Planner(const RunOptions& options, const CancelToken& cancel, RunResult& result, const PlannedSteps& steps)
        : options_(options), cancel_(cancel), result_(result), steps_(steps), exclusions_(options.excluded)
    {
    }

    // dest: the folder in OUT where it exists; nothing where it is still to
    // be made.
    void planFolder(const FolderRef& source, const FolderRef& dest, const std::string& path)
    {
        fso::FolderListing listing;
        if (const std::error_code error = fso::listFolder(*source, listing)) {
            result_.failures.record(FailedStep::ListFolder, path, error);
            return;
        }
        // Has to come before any use of the listing: an excluded folder is then never opened, and
        // an excluded file never reaches the policy.
        exclusions_.filter(source->relative(), listing);
        if (writesFiles())
            planFiles(source, dest, path, listing.files);
        for (const std::string& name : listing.subFolderNames) {
            // Looked at between subfolders only, so the files of a folder already begun are
            // planned to the end.
            if (cancel_.cancelled())
                return;
            planSubFolder(source, dest, path, name);
        }
    }

private:
    // In other modes the walk still goes through the whole tree, but tells of folders only.
    bool writesFiles() const { return options_.mode == MODE_COPY || options_.mode == MODE_MOVE; }

    void planSubFolder(const FolderRef& source, const FolderRef& dest, const std::string& path,
                       const std::string& name)
    {
        const std::string subPath = childPath(path, name);
        FolderRef subSource, subDest;
        // Opened before OUT is looked at: a source folder that cannot be entered gives one failure
        // and no step.
        if (const std::error_code error = fso::openSubFolder(source, name, subSource)) {
            result_.failures.record(FailedStep::ListFolder, subPath, error);
            return;
        }
        if (dest) {
            const fso::Occupant occupant = fso::occupantOf(Place{dest, name});
            // A file in the folder's place ends this branch; nothing below it is told.
            if (occupant == fso::Occupant::File) {
                result_.failures.record(FailedStep::CreateFolder, subPath, fso::FsError::NotAFolder);
                return;
            }
            if (occupant == fso::Occupant::Folder)
                fso::openSubFolder(dest, name, subDest);
            // The answer is not known here, so the walk goes on into the folder and plans its
            // contents as well.
            if (subDest && options_.existing == ExistingPolicy::Ask)
                steps_.wouldAsk(subPath);
        }
        // Told before the descent, so a new folder "a" comes before "a/x" and "a/b".
        if (!subDest)
            steps_.wouldDo(ItemOutcome::FolderCreated, subPath);
        planFolder(subSource, subDest, subPath);
    }

    void planFiles(const FolderRef& source, const FolderRef& dest, const std::string& path,
                   const std::vector<fso::FileEntry>& files)
    {
        // Stays empty where OUT has no such folder or there is nothing to look up; each file then
        // counts as new.
        std::optional<DestinationNames> existing;
        if (dest && !files.empty())
            existing.emplace(*dest);
        for (const fso::FileEntry& file : files) {
            const std::string filePath = childPath(path, file.name);
            const fso::Occupant occupant =
                existing ? existing->occupantOf(Place{dest, file.name}) : fso::Occupant::Nothing;
            if (occupant == fso::Occupant::Folder) {
                result_.failures.record(fileStep(), filePath, std::make_error_code(std::errc::file_exists));
                continue;
            }
            // No policy is consulted for a free name: even Skip copies or moves such a file.
            if (occupant == fso::Occupant::Nothing) {
                steps_.wouldDo(options_.mode == MODE_MOVE ? ItemOutcome::Moved : ItemOutcome::Copied, filePath);
                continue;
            }
            if (const std::optional<ItemOutcome> outcome =
                    existingFileOutcome(Place{source, file.name}, Place{dest, file.name}, filePath))
                steps_.wouldDo(*outcome, filePath);
        }
    }

    // What becomes of a file whose destination exists, by the policy;
    // nothing where it is left alone or asked about.
    std::optional<ItemOutcome> existingFileOutcome(const Place& source, const Place& dest, const std::string& path)
    {
        const ItemOutcome replace = options_.mode == MODE_MOVE ? ItemOutcome::MovedReplacing : ItemOutcome::Replaced;
        switch (options_.existing) {
        case ExistingPolicy::Skip: return std::nullopt;
        case ExistingPolicy::All: return replace;
        case ExistingPolicy::Ask: steps_.wouldAsk(path); return std::nullopt;
        // The one policy that has to read time stamps, below the switch.
        case ExistingPolicy::Newer: break;
        }
        std::string sourceStamp, destStamp;
        if (const std::error_code error = fso::modifiedStampText(source, sourceStamp)) {
            result_.failures.record(FailedStep::ReadTimeStamp, path, error);
            return std::nullopt;
        }
        fso::modifiedStampText(dest, destStamp);
        // Compared as text, which relies on stamps that sort as strings in the order of time. With
        // equal stamps the file is left alone.
        return sourceStamp > destStamp ? std::optional(replace) : std::nullopt;
    }

    FailedStep fileStep() const { return options_.mode == MODE_MOVE ? FailedStep::MoveFile : FailedStep::CopyFile; }

    // The references tie the planner to the arguments of planTree; exclusions_ is its own, parsed
    // once for the whole walk.
    const RunOptions& options_;
    const CancelToken& cancel_;
    RunResult& result_;
    const PlannedSteps& steps_;
    const Exclusions exclusions_;
};

} // namespace

void planTree(const fs::path& in, const fs::path& out, const RunOptions& options, const CancelToken& cancel,
              RunResult& result, const PlannedSteps& steps)
{
    // Before the first folder is opened: each level of the recursion keeps its source and
    // destination folder until all below it is planned.
    raiseOpenFolderLimit();
    FolderRef source, dest;
    if (const std::error_code error = fso::openRootFolder(in, source)) {
        result.failures.record(FailedStep::ListFolder, in, error);
        return;
    }
    fso::openRootFolder(out, dest);  // none yet: everything would be new
    // Paths are built from IN's own path, so steps and failures name the source even where the
    // trouble is in OUT.
    Planner(options, cancel, result, steps).planFolder(source, dest, in.native());
}

} // namespace vantro
