#pragma once

#include "answers.h"
#include "exclusions.h"
#include "own_file.h"
#include "run_types.h"
#include "walk_steps.h"

#include <filesystem>
#include <optional>

namespace vantro {

// The walk over IN that decides every item once, in order: the folders depth
// first, each folder's files before its subfolders. It reads IN and OUT and
// hands each decision to its executor as a step: make a folder, enter one,
// write a file (copy, replace, move, or link to an earlier backup), skip
// one, or refuse one with the reason. What it does not decide is asked of
// its answers.
//
// Per folder:
//   folder    its destination is made, or asked about where it exists; a
//             folder whose destination cannot be had is one failure, and
//             nothing inside it is tried;
//   files     each file is decided (asked about, or compared by time where
//             "if newer" was chosen) and handed to the executor;
//   finish    the destination folder gets its source's attributes once its
//             files have their names.
class TreeWalk {
public:
    TreeWalk(const std::filesystem::path& source, const RunOptions& options, CancelToken& cancel,
             StepExecutor& executor, Answers& answers);

    void walk();

private:
    // What became of a folder's destination.
    enum class Entry {
        Walked,           // made, or found and answered yes or all
        OwnFilesSkipped,  // found and answered no: only its subfolders are visited
        NotHad,           // it could not be made or opened, or the run was cancelled
    };

    bool writesFiles() const;
    bool mirrors() const;
    bool mirrorRemoves() const;
    bool clearedForAnotherKind(const FolderPair& folder, const std::string& name, bool isFolder);
    std::optional<ItemOutcome> decideChangedFile(const fso::Place& source, const fso::Place& dest);
    bool outMayFoldCase();
    FailedStep fileStep() const;
    std::string destinationOf(const std::string& relative) const;

    void walkRoot();
    void walkSubFolder(FolderPair& parent, const std::string& name, class SiblingDestinations& siblings);
    Entry enterDestination(const FolderPair& parent, const std::string& name, FolderPair& folder, bool& made);
    bool walkFolder(FolderPair& folder, bool destFolderIsNew, bool skipOwnFiles);
    void walkFolderContent(FolderPair& folder, bool destFolderIsNew, bool skipOwnFiles, bool& handedOver);
    void walkSubFolders(FolderPair& folder, const std::vector<std::string>& names);
    bool decideFiles(const FolderPair& folder, bool destFolderIsNew, const std::vector<fso::FileEntry>& files,
                     bool& handedOver);
    std::optional<ItemOutcome> decideExistingFile(const fso::Place& source, const fso::Place& dest,
                                                  const std::string& sourcePath);
    FileQuestion fileQuestion(const fso::Place& source, const fso::Place& dest, const std::string& sourcePath);
    fso::FileLook lookAt(const fso::Place& file, const std::string& path);
    std::int64_t bytesOf(const fso::Place& file) const;
    void countDownUnentered(const fso::FolderRef& source);
    void openPreviousFolder(const FolderPair& parent, const std::string& name, FolderPair& folder);
    void openEarlierBackup(FolderPair& root);

    const std::filesystem::path source_;
    const RunOptions& options_;
    CancelToken& cancel_;
    StepExecutor& executor_;
    Answers& answers_;
    const Exclusions exclusions_;
    const OwnFile ownFile_;

    // The answers of this run so far.
    bool folderOverwriteAll_ = false;
    bool fileOverwriteAll_ = false;
    bool overwriteIfNewer_ = false;
    std::optional<bool> outMayFoldCase_;
};

} // namespace vantro
