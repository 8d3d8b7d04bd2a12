#pragma once

// The sub-command that runs one transfer through the real main window, in a
// child process of its own like run-core.

namespace vantro::bench {

// run-window [--workers N] copy|move SRC DST: types SRC and DST into the
// main window, chooses the mode, presses GO and answers the final message.
// Prints run_ms (GO to the final message), input_gap_ms (the longest wait
// between two timeouts of a 1 ms timer in that time), the worker count and
// what the message said. DST must exist. Exits 3 when the message counts failures, 4 when another window
// came up or the final message did not.
int runWindowCommand(int argc, char** argv);

} // namespace vantro::bench
