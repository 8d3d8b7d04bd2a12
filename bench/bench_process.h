#pragma once

// Child processes, all started and measured the same way, so that cp, mv and
// the core are timed on equal terms.

#include <string>
#include <vector>

namespace vantro::bench {

struct ChildResult {
    double wallSeconds = 0;  // fork to reap
    double peakMb = 0;       // the child's max RSS, from wait4
    int exitCode = 0;        // 128 + signal when it was killed
    std::string output;      // all it wrote on stdout
};

// Runs argv (looked up on PATH) with stdout captured and stderr inherited.
ChildResult runChild(const std::vector<std::string>& argv);

// Runs argv untimed; throws when it fails.
void runChecked(const std::vector<std::string>& argv);

// Set by SIGINT or SIGTERM; the benchmark stops after the child in hand.
bool interrupted();
std::string interruptReason();
void installInterruptHandler();

} // namespace vantro::bench
