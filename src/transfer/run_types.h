#pragma once

// What one run is asked to do, how it is stopped, and what it has done. Each
// run has its own; nothing of a run outlives it in the program.

#include "failure_log.h"

#include <atomic>
#include <cstdint>

namespace vantro {

// The index of the mode list is the mode; any other value creates folders only.
enum TransferMode : std::int32_t {
    MODE_COPY = 0,
    MODE_MOVE = 1,
    MODE_FOLDERS_ONLY = 2,
};

// Who answers for what exists at the destination.
enum class ExistingPolicy {
    Ask,    // the view asks each question
    Skip,   // existing folders are entered; their existing files are left alone
    All,    // "すべて上書き" for folders and files
    Newer,  // existing folders are entered; a file is replaced when its source is newer
};

struct RunOptions {
    TransferMode mode = MODE_COPY;
    ExistingPolicy existing = ExistingPolicy::Ask;
    bool verifyCopies = false;  // each copy is read back from the disk and compared
};

// A request to stop, from any thread: a button, a close request, a signal.
// The run looks at it at its event points, and sets it itself when a
// question is answered with cancel.
class CancelToken {
public:
    void cancel() { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return flag_.load(std::memory_order_relaxed); }
    explicit operator bool() const { return cancelled(); }

private:
    std::atomic<bool> flag_{false};
};

// What a run has done. The counts may be read from any thread while it
// goes on; the failures once it has ended.
struct RunResult {
    std::atomic<std::int32_t> totalFiles{0};      // files counted before the transfer began
    std::atomic<std::int32_t> remainingFiles{0};  // counted files not yet handled
    FailureLog failures;                          // every step that could not be done
};

} // namespace vantro
