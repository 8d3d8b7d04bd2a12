#pragma once

// What a run would do, found without doing any of it.

#include "run_types.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// What a dry run tells: each thing the run would do, as its journal would
// tell it done (a folder made, a file copied, replaced or moved), and each
// question it would ask. Paths are the sources'.
struct PlannedSteps {
    std::function<void(ItemOutcome outcome, const std::string& sourcePath)> wouldDo;
    std::function<void(const std::string& sourcePath)> wouldAsk;
};

// Walks IN as a run with these options would, in its order, and tells each
// step it would take (steps); nothing is created, written or removed, in OUT or
// anywhere. An OUT that does not exist yet is taken as empty. Existing
// folders are entered; existing files are decided by the policy (skip: left
// alone, all: replaced, newer: replaced when the source is newer, ask: a
// question). What cannot be read, and what the run would fail at (a link
// or a file where a folder goes), goes to result's failures.
void planTree(const std::filesystem::path& in, const std::filesystem::path& out, const RunOptions& options,
              const CancelToken& cancel, RunResult& result, const PlannedSteps& steps);

} // namespace vantro
