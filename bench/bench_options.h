#pragma once

// The benchmark's command line: which groups of rows run, on trees of what
// size, how many times and where; with anything else it prints its help
// text and exits.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantro::bench {

inline const std::vector<int> kMatrixCores{1, 2, 4, 8};

struct Options {
    double scale = 1.0;
    int reps = 0;  // 0: the default of each case
    std::filesystem::path dir;
    bool desktop = true;
    bool stops = true;
    bool floor = true;
    bool backup = true;
    bool matrix = true;
    bool classic = true;
    bool fidelity = true;
    bool shares = true;
    std::vector<int> cores = kMatrixCores;
    std::int64_t hugeBytes = 0;  // the file the stops are timed in; 0: from the dirty page limit
    int emptyFiles = -1;         // files of the floor's empty-file tree; -1: a million times --scale
    int stopCount = 0;           // stops per tree and way in the stop latency rows; 0: --reps or 10
};

// Exits with status 2 and the help text on stderr when argv is not a
// command line of the benchmark.
Options parseOptions(int argc, char** argv);

} // namespace vantro::bench
