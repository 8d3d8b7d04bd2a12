#pragma once

// Five nightly snapshots of the small tree, 1% of it changed each night,
// each linked to the night before: vantro --dated --link-previous against
// rsync -aAXH --link-dest, in time and in the room the whole set takes.

#include "bench_runs.h"

namespace vantro::bench {

// Needs the small tree of trees and leaves it as it found it; sets sets of
// five nights each (0: one).
void runNightlySnapshots(const fs::path& work, const Trees& trees, int sets);

} // namespace vantro::bench
