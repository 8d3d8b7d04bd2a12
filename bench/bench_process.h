#pragma once

// Child processes, all started and measured the same way, so that cp, mv and
// the core are timed on equal terms.

#include <filesystem>
#include <string>
#include <vector>

namespace vantro::bench {

struct ChildResult {
    double wallSeconds = 0;  // fork to reap
    double peakMb = 0;       // the child's max RSS, from wait4
    int exitCode = 0;        // 128 + signal when it was killed
    std::string output;      // all it wrote on stdout
};

// How a child is started beyond its argv.
struct ChildSetup {
    std::vector<int> cpus{};          // the CPUs it may run on, as taskset -c sets them; empty: ours
    std::vector<std::string> env{};   // NAME=value entries added to our environment or replacing them
    std::vector<std::string> unset{}; // names taken out of our environment
    std::filesystem::path errorLog{}; // where its stderr goes; empty: ours
};

// Runs argv (looked up on PATH) with stdout captured and stderr inherited.
ChildResult runChild(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// Runs each argv in turn, as sh's && would, stopping at the first that fails:
// the wall times added up, the highest max RSS, the outputs one after another.
ChildResult runInTurn(const std::vector<std::vector<std::string>>& steps, const ChildSetup& setup = {});

// Runs argv untimed; throws when it fails.
void runChecked(const std::vector<std::string>& argv);

// The CPUs this process may run on, lowest first.
std::vector<int> allowedCpus();

// Set by SIGINT or SIGTERM; the benchmark stops after the child in hand.
bool interrupted();
std::string interruptReason();
void installInterruptHandler();

} // namespace vantro::bench
