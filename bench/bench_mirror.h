#pragma once

// A scheduled mirror: OUT brought up to date with a tree of which 1 % has
// changed, removals included, against rsync -aAXH --delete.

#include "bench_runs.h"

namespace vantro::bench {

// Needs the small tree of trees and leaves it as it found it.
void runMirrorRow(const fs::path& work, const Trees& trees, int reps);

} // namespace vantro::bench
