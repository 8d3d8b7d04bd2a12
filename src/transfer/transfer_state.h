#pragma once

#include "failure_log.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantro {

// Answers of the confirmation windows. 6, 7 and 2 are the classic message-box
// results for Yes, No and Cancel; 999 is the "all" buttons' own code.
enum ConflictAnswer : std::int32_t {
    ANSWER_CANCEL = 2,
    ANSWER_YES = 6,
    ANSWER_NO = 7,
    ANSWER_ALL = 999,
};

// The index of the mode list is the mode; any other value creates folders only.
enum TransferMode : std::int32_t {
    MODE_COPY = 0,
    MODE_MOVE = 1,
    MODE_FOLDERS_ONLY = 2,
};

// The variables that the run control, the tree transfer and the confirmation
// windows share. There is at most one run at a time; it makes every decision
// on the user-interface thread, and only that thread touches these, so
// nothing here is locked. Worker threads move bytes and nothing else.
struct TransferState {
    std::filesystem::path destRoot;      // destination root of the current run
    ConflictAnswer answer{};             // governs the folder or file in hand
    bool folderOverwriteAll = false;     // folder question answered "all" in this run
    bool fileOverwriteAll = false;       // file question answered "all" in this run
    bool overwriteIfNewer = false;       // file question answered "if newer" in this run
    std::int32_t remainingFiles = 0;     // counted files not yet handled
    std::int32_t totalFiles = 0;         // files counted before the run began
    std::int32_t srcRootLen = 0;         // length in bytes of the source root path
    TransferMode transferMode = MODE_COPY;
    bool cancelFlag = false;             // the user asked to stop the run
    bool verifyCopies = false;           // each copy is read back from the disk and compared
    std::string currentSection;          // settings section of the selected tab
    FailureLog failures;                 // every step of the run that could not be done
};

// The process-wide state.
TransferState& transferState();

// Back to the values at program start, so that every test starts clean.
void resetTransferState();

} // namespace vantro
