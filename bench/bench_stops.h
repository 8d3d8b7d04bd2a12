#pragma once

// How long a stop takes to end a run, as a user gets it: the command line
// stopped by SIGINT or SIGTERM, to its exit; the real main window on xcb
// stopped by Space on キャンセル or a close request, to the final message.

#include "bench_runs.h"

#include <cstdint>

namespace vantro::bench {

struct StopOptions {
    int stops = 0;               // stops per tree and way; 0: 10
    std::int64_t hugeBytes = 0;  // the large file; 0: 1.5 x the dirty page limit
};

// Needs the small tree of trees; leaves it as it found it.
void runStops(const fs::path& dir, const Trees& trees, const StopOptions& options);

} // namespace vantro::bench
