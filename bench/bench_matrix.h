#pragma once

// The matrix: copies through the main window against cp -a and rsync -a,
// each followed by sync -f DST, with the CPUs and the window's worker pool
// fixed to the same count, on the offscreen platform and on xcb through a
// private Xvfb; every run checked for a whole copy.

#include "bench_runs.h"

#include <vector>

namespace vantro::bench {

// coreCounts: the CPU counts, those over what this machine lets us use
// skipped. Needs the small and the large tree of trees; leaves them as it
// found them.
void runMatrix(const fs::path& dir, const Trees& trees, const std::vector<int>& coreCounts, int reps);

} // namespace vantro::bench
