#pragma once

// What a run would do, found by the run's own walk without doing any of it.

#include "run_types.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vantro {

// Walks IN with the walk of a run with these options, its guards and
// decisions included, and tells each step to result as the run's journal
// would tell it done (a folder made, a file copied, linked, replaced or
// moved, skipped), each failure the run would meet to result's failures,
// and each question the run would ask to asked; nothing is created,
// written or removed, in OUT or anywhere. An OUT that does not exist yet is
// taken as empty. A question is not answered: an existing folder is entered,
// an existing file left alone.
void dryRun(const std::filesystem::path& in, const std::filesystem::path& out, const RunOptions& options,
            CancelToken& cancel, RunResult& result, const std::function<void(const std::string& sourcePath)>& asked);

} // namespace vantro
