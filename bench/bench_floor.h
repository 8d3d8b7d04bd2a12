#pragma once

// The copy's throughput against the parallel floor: the command line with
// its own choices against cp -a and against eight cp -a at once over
// disjoint parts of the tree, each followed by sync -f DST; and how many
// write requests each file costs the disk.

#include "bench_runs.h"

namespace vantro::bench {

struct FloorOptions {
    double scale = 1.0;
    int reps = 0;  // 0: the default
    int emptyFiles = -1;  // the empty-file tree's files; -1: a million times the scale, 0: no such row
};

// Needs the small and the large tree of trees; leaves them as it found them.
void runFloor(const fs::path& dir, const Trees& trees, const FloorOptions& options);

} // namespace vantro::bench
