#pragma once

// The classic runs: the transfer core against cp and mv on one filesystem,
// and one copy through the main window against the core alone and against cp.

#include "bench_runs.h"

namespace vantro::bench {

// The core against cp and mv, the window against the core and cp. Removes
// the large tree: the move runs with the page cache it had before.
void runClassic(const fs::path& dir, const Trees& trees, double scale, int smallReps, int largeReps);

} // namespace vantro::bench
