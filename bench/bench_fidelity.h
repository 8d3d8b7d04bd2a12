#pragma once

// What a run keeps and when it is on disk: a move into a second filesystem,
// a sparse file against a dense one, and what carrying owners, extended
// attributes, ACLs, holes and hard links costs on the small-file tree.

#include "bench_runs.h"

namespace vantro::bench {

// smallReps for the attributes' cost on the small tree, largeReps for the
// rest. Needs the small tree of trees only; leaves it as it found it.
void runFidelity(const fs::path& dir, const Trees& trees, double scale, int smallReps, int largeReps);

} // namespace vantro::bench
