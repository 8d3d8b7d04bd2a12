#pragma once

#include "durable_run.h"
#include "file_work_queue.h"
#include "items_in_order.h"
#include "run_types.h"
#include "transfer_view.h"
#include "walk_steps.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantro {

// Carries out the walk's steps for real. Folders are made on the walk's
// thread; the decided files go to the worker queue, which moves their bytes
// and shows each in its turn (counted down, its path on the status line);
// copies take their names in the durable run's batches. Every item is told
// in the walk's order once it has taken effect.
class RunExecutor : public StepExecutor {
public:
    RunExecutor(const std::filesystem::path& source, const std::filesystem::path& destRoot,
                const RunOptions& options, CancelToken& cancel, RunResult& result, TransferView& view);
    ~RunExecutor() override;

    // Every copy named and flushed, and every item told: before the run
    // says done. After a cancel, what waits for a name is discarded.
    void finish();

    const fso::FolderRef& destRoot() const override { return run_.destRoot(); }
    std::error_code destRootError() const override { return run_.destRootError(); }
    const std::string& destRootPath() const override { return run_.destRootPath(); }
    bool isDestinationRoot(const fso::OpenFolder& folder) const override { return run_.isDestinationRoot(folder); }
    bool removesLeftovers() const override { return true; }
    void leftoversRemoved(std::size_t count) override { result_.notes.leftoversRemoved += count; }

    std::error_code makeFolder(const FolderPair& parent, const std::string& name) override;
    std::error_code openFolder(const FolderPair& parent, const std::string& name, bool made,
                               fso::FolderRef& dest) override;
    void finishFolder(const FolderPair& folder, bool handedOver) override;

    bool removeInTheWay(const FolderPair& folder, const std::string& name, bool isFolder) override;
    void writeFile(FileStep step) override;
    void tell(ItemOutcome outcome, const std::string& path) override;
    void fail(FailedStep step, const std::string& path, std::error_code error) override;
    void countDown(const std::string& path, std::int64_t bytes) override;
    void countDownUnseen(std::int32_t files, std::int64_t bytes) override;
    void showPath(const std::string& path) override;

    bool exists(const FolderPair& folder, const std::string& name) override;
    bool oneEntry(const FolderPair& folder, const std::string& a, const std::string& b) override;
    bool listedAsSpelt(const FolderPair& folder, const std::string& name) override;
    bool refusesName(const FolderPair& folder, const std::string& name) override;
    bool settle() override;

    void eventPoint() override;
    void finishAll() override;

private:
    FileWorkQueue::Work copyWork(const FileStep& step, ItemsInOrder::Ticket ticket);
    FileWorkQueue::Work moveWork(const FileStep& step, ItemsInOrder::Ticket ticket);
    void keepTimesBeforeMove(const fso::OpenFolder& source);
    std::optional<fso::FolderTimes> takeTimesBeforeMove(const fso::OpenFolder& source);
    void refreshPercent();
    void countDownFile(const std::string& path, std::int64_t bytesPassed);
    void forgetMadeFolder(const fso::OpenFolder* folder);
    void removeEmptyMadeFolders();

    // A folder this run made whose content is not done yet. The walk makes
    // folders ahead of the workers; those a stop leaves empty are removed
    // (see removeEmptyMadeFolders).
    struct MadeFolder {
        fso::FolderRef parent;
        std::string name;
    };

    const std::filesystem::path source_;
    const std::filesystem::path destRoot_;
    const RunOptions& options_;
    CancelToken& cancel_;
    RunResult& result_;
    TransferView& view_;
    const bool countsBytes_;
    ItemsInOrder items_;  // outlives the batches and the workers, which tell it
    DurableRun run_;
    FileWorkQueue queue_;
    std::uint64_t foldersMade_ = 0;
    std::map<std::uint64_t, MadeFolder> unfinishedMade_;  // by the order they were made in
    std::unordered_map<const fso::OpenFolder*, std::uint64_t> madeOrder_;
    // Source folders a move takes files out of, by their path below IN:
    // their times from before the first went.
    std::unordered_map<std::string, fso::FolderTimes> timesBeforeMove_;
};

} // namespace vantro
