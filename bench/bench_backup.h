#pragma once

// Backups as a scheduled job makes them: a second dated snapshot of the
// small tree that links its unchanged files to the first, against rsync
// --link-dest; five nightly snapshots, each linked to the night before,
// against rsync -aAXH --link-dest (bench_nightly.h); and a re-run into an OUT
// that already holds everything, against rsync -a and cp -a -n.

#include "bench_runs.h"

namespace vantro::bench {

// Needs the small tree of trees and leaves it as it found it. reps 0: the default.
void runBackup(const fs::path& dir, const Trees& trees, int reps);

} // namespace vantro::bench
