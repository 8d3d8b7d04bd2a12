#pragma once

// What every timed case shares: its children, all started and measured the
// same way, so that cp, mv and the core are timed on equal terms; the samples
// a tool leaves, the checks on a child's result, a fresh destination before
// each run, and the baselines' commands.

#include "bench_tree.h"
#include "child_process.h"
#include "loop_image.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantro::bench {

// What one tool did over the reps of a case. runMs is timed inside the
// child: the core's count and copy, or the window's GO to its final message;
// countMs, the counting pass inside that; outputs, each window run's line.
struct Samples {
    std::vector<double> wall, peakMb, gapMs, countMs, runMs;
    std::vector<std::string> outputs;
};

// The trees every set of runs shares.
struct Trees {
    fs::path smallSource, largeSource;
    TreeShape small, large;
    int smallFolders = 0;
    std::uint64_t smallSeed = 0;
    std::string smallName, largeName;
};

// A second real filesystem for the moves that cross filesystems: ext4 in an
// image at dir/other.img, mounted at dir/other, with room for the small tree
// in whole blocks twice over and an inode for each of its entries. Nothing,
// with the reason in why, when it cannot be made or mounted.
std::unique_ptr<support::LoopImage> mountOtherFilesystem(const fs::path& dir, const Trees& trees, std::string& why);

// The baselines as the tables name them. The core's run ends only once what
// it wrote is on disk, so every tool it is measured against is followed by
// sync -f DST, timed with it.
inline const std::string kCpBaseline = "cp -a + sync -f";
inline const std::string kRsyncBaseline = "rsync -a + sync -f";
inline const std::string kMvBaseline = "mv -t + sync -f";

using Steps = std::vector<std::vector<std::string>>;
using support::ChildResult;
using support::ChildSetup;

// A child as a shell starts it: in our environment, display and all, with
// our standard input and error.
ChildSetup shellSetup();

// Runs argv (argv[0] looked up on PATH) with stdout captured.
ChildResult runChild(const std::vector<std::string>& argv, const ChildSetup& setup = shellSetup());

// Runs each argv in turn, as sh's && would, stopping at the first that fails:
// the wall times added up, the highest max RSS, the outputs one after another.
ChildResult runInTurn(const Steps& steps, const ChildSetup& setup = shellSetup());

// Runs argv untimed; throws when it fails.
void runChecked(const std::vector<std::string>& argv);

// After SIGINT or SIGTERM the benchmark stops once the child in hand is done.
void installInterruptHandler();
void stopIfInterrupted();

// argv, then sync -f dest.
Steps thenSync(std::vector<std::string> argv, const fs::path& dest);

// The program itself, built beside the benchmark.
fs::path programPath();

// The program itself, run without a window, as a scheduled job runs it:
// vantro --in SRC --out DST --quiet, into an existing DST.
std::vector<std::string> commandLineArgv(const fs::path& source, const fs::path& dest);

// The private X server's screen for the window's runs on xcb.
inline const std::string kScreen = "1280x1024x24";

// A child as a shell on that server's desktop starts it, on the xcb platform.
ChildSetup xcbSetup(const std::string& display);

// The system folder the desktop rows copy, as a tree of many kinds of files.
inline const fs::path kRealTree = "/usr/share";

// A copy of a system folder in the benchmark's folder, made with cp -a, so
// that every run reads the same tree on the same disk even when the
// system's copy changes meanwhile. unreadable counts cp's error lines.
struct Snapshot {
    fs::path root;
    TreeShape shape;
    int unreadable = 0;
};
Snapshot snapshotOf(const fs::path& tree, const fs::path& root);

// The file the stops are timed in: 1.5 x the dirty page limit, which the
// page cache cannot take whole before writes must wait for the disk, so
// that a stop has to get out of a write that is held up; chosenBytes
// instead where that is set.
struct StopFile {
    std::int64_t bytes = 0;
    std::string rule;  // where its size came from
    std::string why;   // why it was not made; empty once it is
    TreeShape shape;
};

// Makes it as the only file in source, untimed and on disk; not when the
// disk lacks room for it and a copy.
StopFile makeStopFile(const fs::path& source, std::int64_t chosenBytes);

// mv -t DST SRC/*: hidden names included, no shell in between.
std::vector<std::string> mvCommand(const fs::path& moveSource, const fs::path& dest);

// A fresh tree to move from, hard links to source's files, and an empty
// destination root.
void prepareMove(const fs::path& source, const fs::path& moveSource, const fs::path& dest);

// One move out of a fresh copy of the source into an empty DST.
struct MoveTool {
    enum Kind { Mv, Core, Window, Rename } kind;
    const char* name;
    Samples& samples;
};

// Prepares the move, runs it (mv and the rename walk followed by sync -f
// DST) and checks DST against verifyShape when there is one.
void runMoveTool(const MoveTool& tool, const fs::path& source, const fs::path& moveSource, const fs::path& dest,
                 const TreeShape* verifyShape, const ChildSetup& windowSetup = shellSetup());

// The window gets windowSetup. Every file must have left moveSource.
void runFullMove(const MoveTool& tool, const fs::path& source, const fs::path& moveSource, const fs::path& dest,
                 const TreeShape* verifyShape, const ChildSetup& windowSetup = shellSetup());

fs::path selfPath();

double median(std::vector<double> values);
double maxOf(const std::vector<double>& values);

// The value of "key=" in a child's key=value line.
double field(const std::string& output, const std::string& key);

// The value of "key=" when it is a word, not a number.
std::string textField(const std::string& output, const std::string& key);

int scaled(int count, double scale);

// Removes what a previous run left and lets the disk settle, untimed.
void freshFolder(const fs::path& path, bool create);

void verifyTree(const fs::path& root, const TreeShape& expected, const std::string& who);

// The entries that rsync -aAXH would still change in dest to match source:
// modes, times, owners, ACLs, xattrs and hard links, itemized. The top
// folder is left out, as vantro leaves OUT's own attributes as they were.
std::vector<std::string> attributeDifferences(const fs::path& source, const fs::path& dest);

// Record one run of a tool, the core or the window; each stops the
// measurement when the run failed; the window's run may be let count
// failures of single files.
void addBaseline(Samples& samples, const ChildResult& result, const std::string& tool);
void addCore(Samples& samples, const ChildResult& result);
void addWindow(Samples& samples, const ChildResult& result, bool failuresAllowed = false);

void printRep(const std::string& what, int rep, int reps,
              const std::vector<std::pair<std::string, double>>& times);

const char* verdict(bool met);

} // namespace vantro::bench
