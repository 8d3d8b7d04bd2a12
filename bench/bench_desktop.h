#pragma once

// The headline rows: the program as a user gets it. The real main window on
// the xcb platform, its worker count its own choice, no CPU pinned, against
// cp -a or mv, each followed by sync -f DST; the accessibility bridge on
// against off; how soon a run stops when asked to.

#include "bench_runs.h"

#include <cstdint>

namespace vantro::bench {

struct DesktopOptions {
    double scale = 1.0;
    int reps = 0;                // 0: the default of each row
    std::int64_t hugeBytes = 0;  // the file the stops are timed in; 0: 1.5 x the dirty page limit
};

// Needs the small and the large tree of trees; leaves them as it found them.
void runDesktop(const fs::path& dir, const Trees& trees, const DesktopOptions& options);

} // namespace vantro::bench
