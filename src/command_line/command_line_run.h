#pragma once

namespace vantro::cli {

// Exit statuses; a stop signal N gives 128 + N.
inline constexpr int kExitDone = 0;          // everything was done
inline constexpr int kExitNotAllDone = 1;    // items could not be processed, or a question was cancelled
inline constexpr int kExitRefused = 2;       // refused before starting; nothing was created
inline constexpr int kExitSignalBase = 128;

// The program without a window: the arguments after the program's name
// decide the run, texts go to standard output and standard error, and no
// display is needed. Returns the exit status.
int commandLineMain(int argc, char* argv[]);

} // namespace vantro::cli
