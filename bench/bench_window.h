#pragma once

// The sub-command that runs one transfer through the real main window, in a
// child process of its own like run-core.

namespace vantro::bench {

// run-window [--workers N] [--stop space|close|atspi] [--stop-after-ms N]
// [--watch-atspi] [--timeout-s N] copy|move SRC DST: types SRC and DST into
// the main window, chooses the mode, presses GO and answers the final
// message. With --stop, stops the run once it has been counted and going for
// N ms, by a Space key press on the focused キャンセル button, by a close
// request of the window, or by atspi_probe --press キャンセル (stop_ms is then
// from the probe's call). With --watch-atspi, once the run is under way,
// starts atspi_probe --watch キャンセル and appends what it prints at the end.
// Prints run_ms (GO to the final message), count_ms (GO to the end of the
// counting pass), input_gap_ms (the longest wait between two timeouts of a
// 1 ms timer in that time), stop_ms (the stop to the final message), a11y
// (whether the accessibility bridge was on at GO), the worker count and what
// the message said. DST must exist. Exits 3 when the message counts
// failures, 4 when another window came up, the final message did not, or the
// run did not end as asked (stopped or not), 5 when no final message came
// within the timeout (default 1800 s).
int runWindowCommand(int argc, char** argv);

} // namespace vantro::bench
