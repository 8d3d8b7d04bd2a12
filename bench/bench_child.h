#pragma once

// The sub-commands the benchmark runs in a child process of its own. Each
// prints one line of key=value pairs on stdout.

namespace vantro::bench {

// run-core [--workers N] [--attributes on|off] copy|move SRC DST: one run of
// the transfer core, as the run control does it; with attributes off it
// carries data, permission bits and times only. DST must exist. Exits 3 when
// the run logged failures.
int runCoreCommand(int argc, char** argv);

// Takes "name VALUE" out of a sub-command's arguments (argv[2] on); value
// stays null without it. False when VALUE is missing.
bool takeOption(int& argc, char** argv, const char* name, const char*& value);

// Takes "--workers N" out of a sub-command's arguments (argv[2] on) and fixes
// the core's worker count to N for the run; without it the core picks its
// own. False when N is missing or not a count.
bool takeWorkersOption(int& argc, char** argv);

// run-rename SRC DST: the least a per-file move on one filesystem must do,
// one mkdir per folder and one rename per file, source folders left behind
// as the core leaves them.
int runRenameCommand(int argc, char** argv);

} // namespace vantro::bench
