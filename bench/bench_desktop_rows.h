#pragma once

// What the desktop rows share: the tools of a row and how they are timed in
// turn, the line of the headline table each row gives, and what every row
// knows of the desktop it runs on; and the rows, for runDesktop to run.

#include "bench_runs.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantro::bench {

inline constexpr int kOtherReps = 3;

// ---- the tools of a row --------------------------------------------------

// One tool of a row: cp or mv followed by sync -f, or the window.
struct Tool {
    std::string name;
    std::function<Steps()> steps;  // built at each run: mv's arguments are what its source then holds
    ChildSetup setup = shellSetup();
    bool isWindow = false;
    bool wantsDest = true;         // cp -a creates DST itself; the window fills an existing one
    bool failuresAllowed = false;  // a window run that could not read some files still counts
    Samples samples;
    std::vector<double> stopMs;
    int workers = -1;              // as the window's child reported it
    int failures = 0;              // the most any window run counted
    int accessible = -1;           // whether the bridge was on at GO: 1, 0, or -1 before any run
};

// A move out of fresh hard links to tree, which every run must empty.
struct MoveFrom {
    fs::path tree;
    fs::path moveSource;
};

// One run into a fresh DST, or out of a fresh move source, checked against
// shape where there is one and the run counted no failures.
void runOnce(Tool& tool, const fs::path& dest, const TreeShape* shape, const MoveFrom* move, Samples& samples);

// One untimed round of every tool, which also has the first large writes
// after a quiet disk land outside the timed runs; then reps rounds, the
// tools' order reversed every other round, so that neither always runs
// into the other's writeback.
void timeInTurn(const std::string& label, std::vector<Tool>& tools, const fs::path& dest, const TreeShape* shape,
                int reps, const MoveFrom* move = nullptr);

// The window with its own choice of workers, unless extraArgs fix them.
Tool windowTool(const std::string& name, const ChildSetup& setup, const std::string& mode, const fs::path& source,
                const fs::path& dest, std::vector<std::string> extraArgs = {});

// ---- the headline --------------------------------------------------------

// What a row's figure and goal are counted in.
enum class Unit { Ratio, Seconds, Milliseconds };

// One line of the headline table. figure is what the goal is about: a
// ratio, for a stop its latency in seconds, for a call or an input gap its
// milliseconds.
struct Headline {
    std::string name;
    std::string against;
    double base = NAN, window = NAN;  // median seconds
    double figure = NAN;
    Unit unit = Unit::Ratio;
    double goal = NAN;                // at most; none when NAN
    std::string noGoalWhy;
    int workers = -1;
    double gapMs = NAN, peakMb = NAN;
    std::vector<std::string> notes;
    std::string failed;               // why the row has no figures
    std::string skipped;              // why the row could not run here
};

// Prints why the row is skipped, and gives the row that says so.
Headline skippedRow(const std::string& name, const std::string& why);

// A row with the window's figures: its median, workers, longest gap and peak.
Headline windowHeadline(const std::string& name, const Tool& window);

// ---- the rows ------------------------------------------------------------

// What every row shares.
struct Desk {
    fs::path dir;
    ChildSetup xcb;
    std::string display;
    int reps = 0;  // 0: each row's default
    // xcb, on a private session bus with the accessibility bus
    ChildSetup bridgeOff = shellSetup(), bridgeOn = shellSetup();
    std::string noBridgeWhy{};       // why there is no such bus; empty when there is
    double smallRunMs = NAN;     // the window's median on the small tree, for the stop among small files
    double largeMsPerByte = NAN; // the window's on the large files, for how soon the big file is done
    double smallPeakMb = NAN;    // the window's on the small tree, for memory as trees grow
    std::int64_t smallFiles = 0;

    int repsOr(int defaultReps) const { return reps > 0 ? reps : defaultReps; }
};

// The window at work, in bench_desktop_window.cpp.

// The window and the command line against cp, and the command line's
// read-back against the command line alone.
std::vector<Headline> copySmall(Desk& desk, const Trees& trees);

// Both tools read a snapshot of the system folder; what cp could not read
// is counted in its error log.
std::vector<Headline> copyRealTree(Desk& desk);

std::vector<Headline> copyLarge(Desk& desk, const Trees& trees);

std::vector<Headline> moveAcross(Desk& desk, const Trees& trees);

// Stops of a run by each way in turn, reps times; every run must end with
// the message of a cancelled run, short of a whole copy. The AT-SPI click
// needs the bridge on.
std::vector<Tool> timeStops(const std::string& label, const std::vector<std::string>& ways, const Desk& desk,
                            const fs::path& source, const TreeShape& shape, int afterMs, int reps);

// The probe starts afterMs after GO and finds the button before its call.
Headline clickHeadline(const std::string& name, const Tool& tool, int afterMs);

std::vector<Headline> stopInLargeFile(Desk& desk, std::int64_t chosenBytes);

std::vector<Headline> stopInSmallFiles(Desk& desk, const Trees& trees);

// Input and memory over a run of a million tiny files in folders of 500.
std::vector<Headline> tinyFiles(Desk& desk, double scale);

// The accessibility bridge and an assistive tool, in bench_desktop_assistive.cpp.

std::vector<Headline> accessibility(Desk& desk, double scale);

// An assistive tool beside a run of many small files: one call repeated
// over the run, the whole tree read once in it, and a click on キャンセル.
std::vector<Headline> assistiveTool(Desk& desk, double scale);

} // namespace vantro::bench
