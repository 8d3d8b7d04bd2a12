// The desktop rows of the window at work: the small tree, a snapshot of a
// system folder and the large files copied against cp -a, the small tree
// moved into a second filesystem against mv, how soon a run stops by Space or
// a close request, and input and memory over a run of a million tiny files.

#include "bench_desktop_rows.h"

#include "bench_machine.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {

namespace {

constexpr int kSmallReps = 5;
constexpr int kStopAfterMs = 2500;       // well inside the file, past the dirty page limit's first stall
// A ratio of medians: the window may take at most half the time cp and its sync take.
constexpr double kCopyGoal = 0.50;       // x cp -a + sync -f, with 4 or more cores
constexpr double kMoveGoal = 1.00;       // x mv + sync -f
constexpr double kStopGoalSeconds = 0.50;
constexpr int kCoresForCopyGoal = 4;
constexpr int kTinyFiles = 1000000;
// At scale 1 this makes 1000000 / 500 = 2000 folders.
constexpr int kTinyFilesPerFolder = 500;
constexpr std::uint64_t kTinySeed = 0x5EED0009;
constexpr int kTinyReps = 1;
constexpr double kInputGapGoalMs = 50;
constexpr double kFlatMemoryGoal = 1.25;     // x the window's peak on the small tree

// Divides by 1048576, so 1572864 bytes give 1.5.
double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The lambda captures both paths by value because it runs long after this function has returned.
Tool cpTool(const fs::path& source, const fs::path& dest)
{
    Tool tool;
    tool.name = "cp";
    tool.steps = [=] { return thenSync({"cp", "-a", source.native(), dest.native()}, dest); };
    tool.wantsDest = false;
    return tool;
}

// mvCommand is called inside the lambda, so it sees moveSource after runOnce has refilled it.
// Called while the tool is being built, it would see the folder before the first refill.
Tool mvTool(const fs::path& moveSource, const fs::path& dest)
{
    Tool tool;
    tool.name = "mv";
    tool.steps = [=] { return thenSync(mvCommand(moveSource, dest), dest); };
    return tool;
}

// The program itself, run without a window, as a scheduled job runs it.
Tool commandLineTool(const std::string& name, const fs::path& source, const fs::path& dest,
                     std::vector<std::string> extraArgs = {})
{
    // isWindow stays false, so runOnce records these runs as a baseline: no platform check, no
    // workers or failures read, and the copied tree is always compared when there is a shape.
    Tool tool;
    tool.name = name;
    std::vector<std::string> argv = commandLineArgv(source, dest);
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    tool.steps = [argv] { return Steps{argv}; };
    // Without the display variables the child has no display to open a window on.
    tool.setup.unset = support::kDisplayVariables;
    return tool;
}

// Divides the two wall medians, start-up included: a window at 1.2 s against a base of 3.0 s gives
// 0.40 x, which meets a goal of 0.50. A base that is not a window is labelled as cp, so a caller
// with another baseline must overwrite against.
Headline againstBaseline(const std::string& name, const Tool& base, const Tool& window, double goal)
{
    Headline row = windowHeadline(name, window);
    row.against = base.isWindow ? base.name : kCpBaseline;
    row.base = median(base.samples.wall);
    row.figure = row.window / row.base;
    row.goal = goal;
    return row;
}

// The copy goals hold where the window has cores to share out.
void copyGoalNeedsCores(Headline& row)
{
    // Below four cores the figure is still printed, but the NAN goal turns the verdict into a dash
    // and lets the reason take the goal's place.
    if (cpuCount() < kCoresForCopyGoal) {
        row.noGoalWhy = "no goal on " + std::to_string(cpuCount()) + " cores";
        row.goal = NAN;
    }
}

} // namespace

std::vector<Headline> copySmall(Desk& desk, const Trees& trees)
{
    const fs::path dest = desk.dir / "dst";
    // The indexes used below follow this order: 0 is cp, 1 the window, 2 the command line, 3 the
    // command line with --verify.
    std::vector<Tool> tools{cpTool(trees.smallSource, dest),
                            windowTool("window", desk.xcb, "copy", trees.smallSource, dest),
                            commandLineTool("command line", trees.smallSource, dest),
                            commandLineTool("command line --verify", trees.smallSource, dest, {"--verify"})};
    timeInTurn(trees.smallName, tools, dest, &trees.small, desk.repsOr(kSmallReps));
    // The stop among small files waits from GO, so it needs the run's own time and not the wall
    // time, which includes the window's start-up.
    desk.smallRunMs = median(tools[1].samples.runMs);
    desk.smallPeakMb = maxOf(tools[1].samples.peakMb);
    desk.smallFiles = trees.small.files;
    Headline row = againstBaseline(trees.smallName, tools[0], tools[1], kCopyGoal);
    copyGoalNeedsCores(row);
    // The goal is the window's own ratio. Both are measured against the same cp, so if the window
    // reached 0.40 x, the command line must reach 0.40 x or less.
    Headline commandLine = againstBaseline(trees.smallName + ", command line", tools[0], tools[2], row.figure);
    commandLine.notes.emplace_back("goal: no slower than the window against the same cp");
    Headline verify = againstBaseline(trees.smallName + ", --verify", tools[2], tools[3], NAN);
    // The base here is the plain command line, which againstBaseline has just labelled as cp.
    verify.against = "command line alone";
    verify.noGoalWhy = "none";
    return {row, commandLine, verify};
}

std::vector<Headline> copyRealTree(Desk& desk)
{
    // Reading a fixed snapshot gives every run the same files and a shape to check against, even
    // if the system folder changes meanwhile.
    const Snapshot snapshot = snapshotOf(kRealTree, desk.dir / "real-src");
    const TreeShape& shape = snapshot.shape;
    const std::string name = "copy " + kRealTree.native();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{cpTool(snapshot.root, dest), windowTool("window", desk.xcb, "copy", snapshot.root, dest)};
    // Lets a window run with unreadable files count as a sample; runOnce then leaves out the tree
    // check for that run.
    tools[1].failuresAllowed = true;
    timeInTurn(name, tools, dest, &shape, desk.repsOr(kOtherReps));
    // Only the files on disk go. shape refers into the local snapshot object and stays valid for
    // the note below.
    fs::remove_all(snapshot.root);

    Headline row = againstBaseline(name, tools[0], tools[1], kCopyGoal);
    copyGoalNeedsCores(row);
    char note[160];
    std::snprintf(note, sizeof note, "%lld files, %.1f MB; %d unreadable in %s (cp's error lines); the window "
                  "counted %d failure(s)", static_cast<long long>(shape.files), megabytes(shape.bytes),
                  snapshot.unreadable, kRealTree.c_str(), tools[1].failures);
    row.notes.emplace_back(note);
    return {row};
}

std::vector<Headline> copyLarge(Desk& desk, const Trees& trees)
{
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{cpTool(trees.largeSource, dest),
                            windowTool("window", desk.xcb, "copy", trees.largeSource, dest),
                            windowTool("window, 1 worker", desk.xcb, "copy", trees.largeSource, dest,
                                       {"--workers", "1"})};
    timeInTurn(trees.largeName, tools, dest, &trees.large, desk.repsOr(kOtherReps));
    // Lets stopDelayMs estimate a copy of another size: 2000 ms for 4000000000 bytes is 0.0000005
    // ms a byte.
    desk.largeMsPerByte = median(tools[1].samples.runMs) / static_cast<double>(trees.large.bytes);
    Headline cp = againstBaseline(trees.largeName, tools[0], tools[1], NAN);
    cp.noGoalWhy = "none";
    // Here the base is the window held to one worker, so a goal of 1.00 asks that the automatic
    // choice be no slower than a single worker.
    Headline one = againstBaseline(trees.largeName, tools[2], tools[1], 1.00);
    char note[96];
    std::snprintf(note, sizeof note, "the window with 1 worker: gap %.1f ms, %.1f MB", maxOf(tools[2].samples.gapMs),
                  maxOf(tools[2].samples.peakMb));
    one.notes.emplace_back(note);
    if (tools[1].workers == 1)
        one.notes.emplace_back("the automatic choice is 1 worker here too: the two differ by noise alone");
    return {cp, one};
}

std::vector<Headline> moveAcross(Desk& desk, const Trees& trees)
{
    const std::string name = "move " + std::to_string(trees.small.files) + " small, other fs";
    std::string why;
    // other keeps the image mounted while it lives, so it must stay in scope until timeInTurn has
    // finished with DST.
    const std::unique_ptr<support::LoopImage> other = mountOtherFilesystem(desk.dir, trees, why);
    if (!other)
        return {skippedRow(name, why)};
    std::printf("%s: ext4 in a %.0f MB image, mounted at %s\n", name.c_str(), megabytes(other->imageBytes()),
                other->root().c_str());
    // moveSource lies beside the small tree, as hard links need one filesystem, while DST is on
    // the mounted image. A rename cannot cross that border, so both tools have to copy the data
    // and then delete it.
    const MoveFrom move{trees.smallSource, desk.dir / "move-src"};
    const fs::path dest = other->root() / "move-dst";
    std::vector<Tool> tools{mvTool(move.moveSource, dest),
                            windowTool("window", desk.xcb, "move", move.moveSource, dest)};
    // Passing move makes runOnce refill the source before each run and check afterwards that no
    // file is left in it; timeInTurn removes the folder at the end.
    timeInTurn(name, tools, dest, &trees.small, desk.repsOr(kOtherReps), &move);
    Headline row = againstBaseline(name, tools[0], tools[1], kMoveGoal);
    // againstBaseline labels a base that is not a window as cp; this one is mv.
    row.against = kMvBaseline;
    return {row};
}

namespace {

// A stopped run that copied everything was stopped too late to say anything.
void requireUnfinished(const fs::path& dest, const TreeShape& source, const std::string& way)
{
    // Bytes are compared, not files: a single large file exists in DST from early on, whether or
    // not it is complete.
    if (measureTree(dest).bytes >= source.bytes)
        throw std::runtime_error("the run stopped by " + way + " had copied everything");
}

// figure is the median latency, turned from milliseconds into seconds: 180 ms becomes 0.180 s. The
// window column still shows the wall time of the whole stopped run, so the two are not meant to
// agree.
Headline stopHeadline(const std::string& name, const Tool& tool, int afterMs)
{
    Headline row = windowHeadline(name, tool);
    row.against = "-";
    row.base = NAN;
    row.figure = median(tool.stopMs) / 1000;
    row.unit = Unit::Seconds;
    row.goal = kStopGoalSeconds;
    char note[96];
    std::snprintf(note, sizeof note, "pressed %d ms after GO; slowest stop %.3f s", afterMs, maxOf(tool.stopMs) / 1000);
    row.notes.emplace_back(note);
    return row;
}

// Half the time the copy should take where that is under the usual wait,
// so that a small file is still under way when the stop comes.
int stopDelayMs(const Desk& desk, std::int64_t bytes)
{
    // NAN means the large copy gave no figure, so there is nothing to estimate from.
    if (std::isnan(desk.largeMsPerByte))
        return kStopAfterMs;
    // At 0.0000005 ms a byte, 6000000000 bytes should take 3000 ms and the stop comes after 1500.
    // For 20000000000 bytes half would be 5000 ms, which is cut to 2500. The floor of 50 ms gives
    // the run time to get under way.
    const double expected = desk.largeMsPerByte * static_cast<double>(bytes);
    return std::max(50, std::min(kStopAfterMs, static_cast<int>(expected / 2)));
}

} // namespace

std::vector<Tool> timeStops(const std::string& label, const std::vector<std::string>& ways, const Desk& desk,
                            const fs::path& source, const TreeShape& shape, int afterMs, int reps)
{
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools;
    // tools keeps the order of ways, and callers pick their results by that index. Only atspi gets
    // the setup with the bridge on, as its click needs it.
    for (const std::string& way : ways)
        tools.push_back(windowTool(way, way == "atspi" ? desk.bridgeOn : desk.xcb, "copy", source, dest,
                                   {"--stop", way, "--stop-after-ms", std::to_string(afterMs)}));
    std::printf("%s, stopped %d ms after GO:\n", label.c_str(), afterMs);
    std::fflush(stdout);
    // There is no warm-up round here, so every entry in stopMs belongs to a reported round.
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::pair<std::string, double>> latencies;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            // Odd rounds go through the ways backwards, but each run is still recorded in its own
            // tool.
            Tool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            // No shape is passed, because a cancelled copy is incomplete by design and verifyTree
            // would reject it. requireUnfinished makes the opposite check instead.
            runOnce(tool, dest, nullptr, nullptr, tool.samples);
            requireUnfinished(dest, shape, tool.name);
            latencies.emplace_back(tool.name + " stop", tool.stopMs.back() / 1000);
        }
        printRep(label, rep, reps, latencies);
    }
    fs::remove_all(dest);
    return tools;
}

Headline clickHeadline(const std::string& name, const Tool& tool, int afterMs)
{
    Headline row = stopHeadline(name, tool, afterMs);
    char note[160];
    std::snprintf(note, sizeof note, "the button's action through AT-SPI, its probe started %d ms after GO; "
                  "slowest stop %.3f s", afterMs, maxOf(tool.stopMs) / 1000);
    // Replaces the note from stopHeadline, which speaks of a key press: here the delay ends when
    // the probe starts, and the probe must still find the button.
    row.notes = {note};
    return row;
}

std::vector<Headline> stopInLargeFile(Desk& desk, std::int64_t chosenBytes)
{
    const fs::path source = desk.dir / "stop-src";
    const StopFile file = makeStopFile(source, chosenBytes);
    char name[64];
    std::snprintf(name, sizeof name, "stop in 1 x %.0f MB", megabytes(file.bytes));
    // A reason in why means there is no file to time, so the row is skipped before any window
    // starts.
    if (!file.why.empty())
        return {skippedRow(name, file.why)};
    const TreeShape& shape = file.shape;
    const std::string& rule = file.rule;
    const int afterMs = stopDelayMs(desk, file.bytes);
    std::vector<std::string> ways{"space", "close"};
    // The third way exists only with a bridge. The same test guards tools[2] below, so the two
    // conditions must change together.
    if (desk.noBridgeWhy.empty())
        ways.emplace_back("atspi");
    const std::vector<Tool> tools = timeStops(name, ways, desk, source, shape, afterMs, desk.repsOr(kOtherReps));
    fs::remove_all(source);
    Headline space = stopHeadline(std::string(name) + ", Space", tools[0], afterMs);
    space.notes.push_back(std::string("the file: 1.5 x the dirty page limit (") + rule + ")");
    std::vector<Headline> rows{space, stopHeadline(std::string(name) + ", close", tools[1], afterMs)};
    if (desk.noBridgeWhy.empty())
        rows.push_back(clickHeadline(std::string(name) + ", AT-SPI", tools[2], afterMs));
    else
        rows.push_back(skippedRow(std::string(name) + ", AT-SPI", desk.noBridgeWhy));
    return rows;
}

std::vector<Headline> stopInSmallFiles(Desk& desk, const Trees& trees)
{
    // A third of an uncancelled run, so that one a little quicker than those is still under way.
    const int afterMs = std::isnan(desk.smallRunMs)
        ? kStopAfterMs : std::clamp(static_cast<int>(desk.smallRunMs / 3), 20, kStopAfterMs);
    // The delay above, by example: a run of 1500 ms is stopped after 500, one of 30 ms after 20
    // instead of 10, and one of 9000 ms after 2500 instead of 3000.
    const std::string name = "stop in " + std::to_string(trees.small.files) + " small, Space";
    const std::vector<Tool> tools =
        timeStops(name, {"space"}, desk, trees.smallSource, trees.small, afterMs, desk.repsOr(kOtherReps));
    return {stopHeadline(name, tools[0], afterMs)};
}

namespace {

// The window's peak memory on a tree against its peak on the small tree.
Headline memoryHeadline(const std::string& name, const Tool& window, const Desk& desk)
{
    Headline row = windowHeadline(name, window);
    row.against = "window, " + std::to_string(desk.smallFiles) + " small";
    // Both peaks are the highest of their runs: 110 MB against 100 MB gives 1.10 x, within the
    // goal of 1.25.
    row.figure = row.peakMb / desk.smallPeakMb;
    row.goal = kFlatMemoryGoal;
    // Without the small-tree peak the ratio is NAN too. Clearing the goal shows the row as having
    // none, not as having missed it.
    if (std::isnan(desk.smallPeakMb)) {
        row.goal = NAN;
        row.noGoalWhy = "no small-tree row";
    }
    char note[128];
    std::snprintf(note, sizeof note, "peak %.1f MB against %.1f MB on the small tree", row.peakMb, desk.smallPeakMb);
    row.notes.emplace_back(note);
    return row;
}

} // namespace

std::vector<Headline> tinyFiles(Desk& desk, double scale)
{
    const int files = scaled(kTinyFiles, scale);
    const std::string name = "copy " + std::to_string(files) + " tiny";
    std::printf("building %d tiny files ...\n", files);
    std::fflush(stdout);
    const fs::path source = desk.dir / "tiny-src";
    // Integer division gives 0 folders below 500 files, as when a small scale leaves 300; max
    // keeps at least one.
    const TreeShape shape = makeTinyFileTree(source, files, std::max(1, files / kTinyFilesPerFolder), kTinySeed);
    ::sync();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{windowTool("window", desk.xcb, "copy", source, dest)};
    timeInTurn(name, tools, dest, &shape, desk.repsOr(kTinyReps));
    fs::remove_all(source);

    Headline gap = windowHeadline(name + ", input", tools[0]);
    gap.against = "-";
    // This row judges the longest wait between timer ticks in any timed run, not a median, since
    // one long stall is what a user notices.
    gap.figure = gap.gapMs;
    gap.unit = Unit::Milliseconds;
    gap.goal = kInputGapGoalMs;
    // Both rows come from the same runs: the first reads their gap, the second their peak memory.
    return {gap, memoryHeadline(name + ", memory", tools[0], desk)};
}

} // namespace vantro::bench
