#pragma once

// What a run would do, found without doing any of it.

#include "run_types.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// A step a run would take.
enum class PlannedStep {
    CreateFolder,
    Copy,
    Replace,
    Move,
    MoveReplacing,
    Ask,  // a question about an existing folder or file, which the run would ask
};

using PlannedStepSink = std::function<void(PlannedStep step, const std::string& sourcePath)>;

// Walks IN as a run with these options would, in its order, and tells each
// step it would take; nothing is created, written or removed, in OUT or
// anywhere. An OUT that does not exist yet is taken as empty. Existing
// folders are entered; existing files are decided by the policy (skip: left
// alone, all: replaced, newer: replaced when the source is newer, ask: a
// question). What cannot be read, and what the run would fail at (a link
// or a file where a folder goes), goes to result's failures.
void planTree(const std::filesystem::path& in, const std::filesystem::path& out, const RunOptions& options,
              const CancelToken& cancel, RunResult& result, const PlannedStepSink& step);

} // namespace vantro
