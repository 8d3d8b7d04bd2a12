#pragma once

// Backups as a scheduled job makes them: a second dated snapshot of the
// small tree that links its unchanged files to the first, against rsync
// --link-dest; five nightly snapshots, each linked to the night before,
// against rsync -aAXH --link-dest (bench_nightly.h); a re-run into an OUT
// that already holds everything, against rsync -a and cp -a -n; five nightly
// snapshots of a large file with two names against rsync -aAXH --link-dest;
// and a mirror of the small tree with 1 % changed, against rsync -aAXH
// --delete.

#include "bench_runs.h"

namespace vantro::bench {

// Needs the small tree of trees and leaves it as it found it. reps 0: the default.
void runBackup(const fs::path& dir, const Trees& trees, int reps);

// The five nights of a 200 MiB file with two names, in a folder of work.
void runTwoNameSnapshots(const fs::path& work);

} // namespace vantro::bench
