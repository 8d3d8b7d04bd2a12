#pragma once

#include "file_system_object.h"
#include "transfer_view.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantro {

// What a run needs for its writes to reach the disk before anything is
// destroyed or reported done: the settings and the hard-link table its copies
// share, the sources of a move across filesystems that wait for their copies
// to be on disk, and the flush before the final message. Lives on the calling
// thread; the flushes and the removals run beside it, while events go on and
// the next files are copied.
class DurableRun {
public:
    // With largeFilesOneAtATime, the workers copy one large file at a time.
    DurableRun(const std::filesystem::path& destRoot, TransferView& view, bool largeFilesOneAtATime = false);
    ~DurableRun();
    DurableRun(const DurableRun&) = delete;
    DurableRun& operator=(const DurableRun&) = delete;

    const fso::CopySettings& settings() const { return settings_; }

    // The folder the walk's source folders are relative to.
    void setSourceRoot(fso::FolderRef root) { sourceRoot_ = std::move(root); }
    const fso::FolderRef& destRoot() const { return destRoot_; }
    std::error_code destRootError() const { return destRootError_; }

    // A moved file's copy has ended: its source goes once the copy is on
    // disk, in a batch with others.
    void removeOnceOnDisk(const std::string& path, const fso::Place& source, const fso::SourceState& copied);

    // A folder this run created is done: it gets its source's attributes.
    void finishFolder(const std::string& destPath, const fso::FolderRef& source, const fso::FolderRef& dest);

    // Before the final message: the waiting sources go, and everything the
    // run wrote is flushed to OUT's disk. A cancel stops only the wait for
    // that last flush; every file is whole by then.
    void finish();

private:
    // A source waiting in a batch holds no folder open: a wide tree would
    // otherwise hold one for every folder of the batch.
    struct MovedSource {
        std::string path;
        std::string folder;  // relative to the source root
        std::string name;
        fso::SourceState copied;
    };

    class SourceRemover;

    void handMovedSourcesOver();
    void recordRemovalFailures();

    TransferView& view_;
    std::filesystem::path destPath_;
    fso::FolderRef sourceRoot_;
    fso::FolderRef destRoot_;
    std::error_code destRootError_;
    std::optional<fso::HardLinks> hardLinks_;
    fso::CopySettings settings_;
    std::mutex largeFileGate_;
    std::vector<MovedSource> moved_;  // the batch being filled
    off_t movedBytes_ = 0;
    std::unique_ptr<SourceRemover> remover_;  // started with the first batch
};

// Lets a run hold open a folder for every level of a deep tree, on both
// sides: the process's soft limit of open files goes up to its hard limit.
void raiseOpenFolderLimit();

} // namespace vantro
