#pragma once

// Child processes, all started and measured the same way, so that cp, mv and
// the core are timed on equal terms.

#include <chrono>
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

// Starts argv beside the benchmark, in a process group of its own (a Ctrl-C
// at the terminal stays ours), stdin and stdout on /dev/null, stderr into
// setup.errorLog; the group gets SIGTERM when the benchmark dies. Where
// output is given, stdout goes to a pipe instead and output gets its read
// end. Returns the pid; throws when it cannot fork.
int startInBackground(const std::vector<std::string>& argv, const ChildSetup& setup, int* output = nullptr);

// The first line that fd gives within the limit, without its newline; empty
// when it gives none in time or ends first.
std::string readLineWithin(int fd, std::chrono::milliseconds limit);

// SIGTERM to the process group of pid, which startInBackground made, and
// SIGKILL when pid has not ended within 5 s; reaps pid.
void stopProcessGroup(int pid);

// Runs argv untimed; throws when it fails.
void runChecked(const std::vector<std::string>& argv);

// The CPUs this process may run on, lowest first.
std::vector<int> allowedCpus();

// Whether name is an executable file in a folder of PATH.
bool onPath(const std::string& name);

// Set by SIGINT or SIGTERM; the benchmark stops after the child in hand.
bool interrupted();
std::string interruptReason();
void installInterruptHandler();

} // namespace vantro::bench
