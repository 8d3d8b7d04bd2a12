#pragma once

#include "bench_desktop_rows.h"

namespace vantro::bench {

// run-tab-switches SRC DST: copies SRC into DST through the real main
// window on xcb and, while the run goes on, presses Ctrl+Tab through the X
// server's test extension every 500 ms, timing each press to the tab's
// change. Prints idle_median_ms and idle_max_ms (ten presses before GO),
// switches, median_ms, max_ms and run_ms. DST must exist.
int runTabSwitchCommand(int argc, char** argv);

// Ctrl+Tab during the copy of one large file (4 GB, or chosenBytes): the
// median and slowest time to the tab's change.
std::vector<Headline> tabSwitchesDuringALargeCopy(Desk& desk, std::int64_t chosenBytes);

} // namespace vantro::bench
