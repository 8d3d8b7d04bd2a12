#include "bench_desktop.h"

#include "bench_machine.h"
#include "private_display.h"
#include "session_bus.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {

namespace {

constexpr int kSmallReps = 5;
constexpr int kOtherReps = 3;
constexpr int kAccessibilityFiles = 30000;
constexpr int kAccessibilityFolders = 600;
constexpr std::uint64_t kAccessibilitySeed = 0x5EED0006;
constexpr int kStopAfterMs = 2500;       // well inside the file, past the dirty page limit's first stall
constexpr double kCopyGoal = 0.50;       // x cp -a + sync -f, with 4 or more cores
constexpr double kMoveGoal = 1.00;       // x mv + sync -f
constexpr double kAccessibilityGoal = 1.15;
constexpr double kStopGoalSeconds = 0.50;
constexpr int kCoresForCopyGoal = 4;
constexpr int kAssistedFiles = 150000;
constexpr int kAssistedFolders = 3000;
constexpr std::uint64_t kAssistedSeed = 0x5EED0008;
constexpr double kCallGoalMs = 3;            // one AT-SPI call, median
constexpr double kTreeGoalSeconds = 0.25;    // the whole accessible tree
constexpr int kTinyFiles = 1000000;
constexpr int kTinyFilesPerFolder = 500;
constexpr std::uint64_t kTinySeed = 0x5EED0009;
constexpr int kTinyReps = 1;
constexpr double kInputGapGoalMs = 50;
constexpr double kFlatMemoryGoal = 1.25;     // x the window's peak on the small tree

double megabytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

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

void recordWindow(Tool& tool, const ChildResult& result, Samples& samples)
{
    addWindow(samples, result, tool.failuresAllowed);
    const std::string platform = textField(result.out, "platform");
    if (platform != "xcb")
        throw std::runtime_error(tool.name + " ran on " + platform + ", not xcb");
    tool.workers = static_cast<int>(field(result.out, "workers"));
    tool.failures = std::max(tool.failures, static_cast<int>(field(result.out, "failures")));
    tool.accessible = static_cast<int>(field(result.out, "a11y"));
    tool.stopMs.push_back(field(result.out, "stop_ms"));
}

// key= of each of the window's runs in samples.
std::vector<double> fieldOfRuns(const Samples& samples, const std::string& key)
{
    std::vector<double> values;
    for (const std::string& output : samples.outputs)
        values.push_back(field(output, key));
    return values;
}

// One run into a fresh DST, or out of a fresh move source, checked against
// shape where there is one and the run counted no failures.
void runOnce(Tool& tool, const fs::path& dest, const TreeShape* shape, const MoveFrom* move, Samples& samples)
{
    if (move)
        prepareMove(move->tree, move->moveSource, dest);
    else
        freshFolder(dest, tool.wantsDest);
    const ChildResult result = runInTurn(tool.steps(), tool.setup);
    if (tool.isWindow)
        recordWindow(tool, result, samples);
    else
        addBaseline(samples, result, tool.name);
    const bool whole = !tool.isWindow || field(result.out, "failures") == 0;
    if (shape && whole)
        verifyTree(dest, *shape, tool.name);
    if (move && measureTree(move->moveSource).files != 0)
        throw std::runtime_error(tool.name + "'s move left files in its source");
}

// One untimed round of every tool, which also has the first large writes
// after a quiet disk land outside the timed runs; then reps rounds, the
// tools' order reversed every other round, so that neither always runs
// into the other's writeback.
void timeInTurn(const std::string& label, std::vector<Tool>& tools, const fs::path& dest, const TreeShape* shape,
                int reps, const MoveFrom* move = nullptr)
{
    std::printf("%s:\n", label.c_str());
    std::fflush(stdout);
    std::vector<Samples> warmUp(tools.size());
    for (std::size_t t = 0; t < tools.size(); ++t)
        runOnce(tools[t], dest, shape, move, warmUp[t]);
    std::printf("  warm-up, untimed:");
    for (std::size_t t = 0; t < tools.size(); ++t)
        std::printf("  %s %.3f s", tools[t].name.c_str(), warmUp[t].wall[0]);
    std::printf("\n");

    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::size_t> order(tools.size());
        for (std::size_t t = 0; t < order.size(); ++t)
            order[t] = rep % 2 ? order.size() - 1 - t : t;
        std::vector<std::pair<std::string, double>> times;
        for (const std::size_t t : order) {
            runOnce(tools[t], dest, shape, move, tools[t].samples);
            times.emplace_back(tools[t].name, tools[t].samples.wall.back());
        }
        printRep(label, rep, reps, times);
    }
    if (move)
        fs::remove_all(move->moveSource);
    fs::remove_all(dest);
}

Tool cpTool(const fs::path& source, const fs::path& dest)
{
    Tool tool;
    tool.name = "cp";
    tool.steps = [=] { return thenSync({"cp", "-a", source.native(), dest.native()}, dest); };
    tool.wantsDest = false;
    return tool;
}

Tool mvTool(const fs::path& moveSource, const fs::path& dest)
{
    Tool tool;
    tool.name = "mv";
    tool.steps = [=] { return thenSync(mvCommand(moveSource, dest), dest); };
    return tool;
}

// The window with its own choice of workers, unless extraArgs fix them.
Tool windowTool(const std::string& name, const ChildSetup& setup, const std::string& mode, const fs::path& source,
                const fs::path& dest, std::vector<std::string> extraArgs = {})
{
    Tool tool;
    tool.name = name;
    std::vector<std::string> argv{selfPath().native(), "run-window"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.insert(argv.end(), {mode, source.native(), dest.native()});
    tool.steps = [argv] { return Steps{argv}; };
    tool.setup = setup;
    tool.isWindow = true;
    return tool;
}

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

Headline skippedRow(const std::string& name, const std::string& why)
{
    std::printf("%s: skipped, %s\n", name.c_str(), why.c_str());
    Headline row;
    row.name = name;
    row.skipped = why;
    return row;
}

Headline windowHeadline(const std::string& name, const Tool& window)
{
    Headline row;
    row.name = name;
    row.window = median(window.samples.wall);
    row.workers = window.workers;
    row.gapMs = maxOf(window.samples.gapMs);
    row.peakMb = maxOf(window.samples.peakMb);
    return row;
}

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
    if (cpuCount() < kCoresForCopyGoal) {
        row.noGoalWhy = "no goal on " + std::to_string(cpuCount()) + " cores";
        row.goal = NAN;
    }
}

std::string verdictOf(const Headline& row)
{
    if (!row.failed.empty())
        return "FAILED";
    if (std::isnan(row.goal))
        return "-";
    return verdict(row.figure <= row.goal);
}

std::string inUnit(double value, Unit unit, bool goal)
{
    char text[32];
    if (unit == Unit::Ratio)
        std::snprintf(text, sizeof text, "%.2f x", value);
    else if (unit == Unit::Seconds)
        std::snprintf(text, sizeof text, goal ? "%.2f s" : "%.3f s", value);
    else
        std::snprintf(text, sizeof text, goal ? "%.0f ms" : "%.1f ms", value);
    return text;
}

std::string goalText(const Headline& row)
{
    if (std::isnan(row.goal))
        return row.noGoalWhy.empty() ? "-" : row.noGoalWhy;
    return "<= " + inUnit(row.goal, row.unit, true);
}

std::string secondsText(double seconds)
{
    if (std::isnan(seconds))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

void printHeadline(const std::vector<Headline>& rows, const fs::path& dir)
{
    std::printf("\nHeadline: the real main window on xcb (private Xvfb), as a user gets it: its own\n"
                "worker count, no CPU pinned; cp -a and mv each followed by sync -f DST\n");
    printMachine(dir);
    std::printf("%-30s %-22s %8s %9s %8s %-20s %-7s %7s %9s %9s\n", "case", "compared with", "base s", "window s",
                "figure", "goal", "verdict", "workers", "gap ms", "window MB");
    for (const Headline& row : rows) {
        if (!row.skipped.empty()) {
            std::printf("%-30s skipped: %s\n", row.name.c_str(), row.skipped.c_str());
            continue;
        }
        if (!row.failed.empty()) {
            std::printf("%-30s FAILED: %s\n", row.name.c_str(), row.failed.c_str());
            continue;
        }
        std::printf("%-30s %-22s %8s %9s %8s %-20s %-7s %7d %9.1f %9.1f\n", row.name.c_str(), row.against.c_str(),
                    secondsText(row.base).c_str(), secondsText(row.window).c_str(),
                    inUnit(row.figure, row.unit, false).c_str(), goalText(row).c_str(),
                    verdictOf(row).c_str(), row.workers, row.gapMs, row.peakMb);
        for (const std::string& note : row.notes)
            std::printf("    %s\n", note.c_str());
    }
    std::printf("  s: median wall time, fork to reap (the window's start-up included); figure:\n"
                "  window / base, for a stop the median from the key press, close request or\n"
                "  AT-SPI call to the final message, for an AT-SPI call or tree read its median,\n"
                "  for input the gap; workers: what the window chose; gap: the longest wait\n"
                "  between two 1 ms timer ticks in any window run; MB: highest max RSS of the\n"
                "  window's runs.\n");
}

// A row that failed is reported as such, and the rows after it still run.
std::vector<Headline> guarded(const std::string& name, const std::function<std::vector<Headline>()>& timeRow)
{
    try {
        return timeRow();
    } catch (const std::exception& error) {
        stopIfInterrupted();
        std::printf("  %s failed: %s\n", name.c_str(), error.what());
        Headline row;
        row.name = name;
        row.failed = error.what();
        return {row};
    }
}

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

// The program itself, run without a window, as a scheduled job runs it.
Tool commandLineTool(const std::string& name, const fs::path& source, const fs::path& dest,
                     std::vector<std::string> extraArgs = {})
{
    Tool tool;
    tool.name = name;
    std::vector<std::string> argv = commandLineArgv(source, dest);
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    tool.steps = [argv] { return Steps{argv}; };
    tool.setup.unset = support::kDisplayVariables;
    return tool;
}

// The window and the command line against cp, and the command line's
// read-back against the command line alone.
std::vector<Headline> copySmall(Desk& desk, const Trees& trees)
{
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{cpTool(trees.smallSource, dest),
                            windowTool("window", desk.xcb, "copy", trees.smallSource, dest),
                            commandLineTool("command line", trees.smallSource, dest),
                            commandLineTool("command line --verify", trees.smallSource, dest, {"--verify"})};
    timeInTurn(trees.smallName, tools, dest, &trees.small, desk.repsOr(kSmallReps));
    desk.smallRunMs = median(tools[1].samples.runMs);
    desk.smallPeakMb = maxOf(tools[1].samples.peakMb);
    desk.smallFiles = trees.small.files;
    Headline row = againstBaseline(trees.smallName, tools[0], tools[1], kCopyGoal);
    copyGoalNeedsCores(row);
    Headline commandLine = againstBaseline(trees.smallName + ", command line", tools[0], tools[2], row.figure);
    commandLine.notes.emplace_back("goal: no slower than the window against the same cp");
    Headline verify = againstBaseline(trees.smallName + ", --verify", tools[2], tools[3], NAN);
    verify.against = "command line alone";
    verify.noGoalWhy = "none";
    return {row, commandLine, verify};
}

// Both tools read a snapshot of the system folder; what cp could not read
// is counted in its error log.
std::vector<Headline> copyRealTree(Desk& desk)
{
    const Snapshot snapshot = snapshotOf(kRealTree, desk.dir / "real-src");
    const TreeShape& shape = snapshot.shape;
    const std::string name = "copy " + kRealTree.native();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{cpTool(snapshot.root, dest), windowTool("window", desk.xcb, "copy", snapshot.root, dest)};
    tools[1].failuresAllowed = true;
    timeInTurn(name, tools, dest, &shape, desk.repsOr(kOtherReps));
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
    desk.largeMsPerByte = median(tools[1].samples.runMs) / static_cast<double>(trees.large.bytes);
    Headline cp = againstBaseline(trees.largeName, tools[0], tools[1], NAN);
    cp.noGoalWhy = "none";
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
    const std::unique_ptr<support::LoopImage> other = mountOtherFilesystem(desk.dir, trees, why);
    if (!other)
        return {skippedRow(name, why)};
    std::printf("%s: ext4 in a %.0f MB image, mounted at %s\n", name.c_str(), megabytes(other->imageBytes()),
                other->root().c_str());
    const MoveFrom move{trees.smallSource, desk.dir / "move-src"};
    const fs::path dest = other->root() / "move-dst";
    std::vector<Tool> tools{mvTool(move.moveSource, dest),
                            windowTool("window", desk.xcb, "move", move.moveSource, dest)};
    timeInTurn(name, tools, dest, &trees.small, desk.repsOr(kOtherReps), &move);
    Headline row = againstBaseline(name, tools[0], tools[1], kMoveGoal);
    row.against = kMvBaseline;
    return {row};
}

std::vector<Headline> accessibility(Desk& desk, double scale)
{
    const int files = scaled(kAccessibilityFiles, scale);
    const std::string name = "copy " + std::to_string(files) + " small, a11y";
    if (!desk.noBridgeWhy.empty())
        return {skippedRow(name, desk.noBridgeWhy)};
    const fs::path source = desk.dir / "a11y-src";
    const TreeShape shape =
        makeSmallFileTree(source, files, scaled(kAccessibilityFolders, scale), kAccessibilitySeed);
    ::sync();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{windowTool("bridge off", desk.bridgeOff, "copy", source, dest),
                            windowTool("bridge on", desk.bridgeOn, "copy", source, dest)};
    timeInTurn(name, tools, dest, &shape, desk.repsOr(kOtherReps));
    fs::remove_all(source);
    if (tools[1].accessible != 1 || tools[0].accessible != 0)
        throw std::runtime_error("the bridge was " + std::string(tools[1].accessible == 1 ? "on" : "off") +
                                 " with the variable and " + (tools[0].accessible == 1 ? "on" : "off") +
                                 " without it");

    // The run alone: the bridge's start-up comes before GO.
    Headline row = windowHeadline(name, tools[1]);
    row.against = "the same, bridge off";
    row.base = median(tools[0].samples.runMs) / 1000;
    row.window = median(tools[1].samples.runMs) / 1000;
    row.figure = row.window / row.base;
    row.goal = kAccessibilityGoal;
    row.gapMs = std::max(maxOf(tools[0].samples.gapMs), maxOf(tools[1].samples.gapMs));
    char note[200];
    std::snprintf(note, sizeof note, "s here: GO to the final message. Counting pass: on %.1f ms, off %.1f ms, "
                  "%.2f x; wall: on %.3f s, off %.3f s; off MB %.1f", median(tools[1].samples.countMs),
                  median(tools[0].samples.countMs),
                  median(tools[1].samples.countMs) / median(tools[0].samples.countMs),
                  median(tools[1].samples.wall), median(tools[0].samples.wall), maxOf(tools[0].samples.peakMb));
    row.notes.emplace_back(note);
    return {row};
}

// A stopped run that copied everything was stopped too late to say anything.
void requireUnfinished(const fs::path& dest, const TreeShape& source, const std::string& way)
{
    if (measureTree(dest).bytes >= source.bytes)
        throw std::runtime_error("the run stopped by " + way + " had copied everything");
}

// Stops of a run by each way in turn, reps times; every run must end with
// the message of a cancelled run, short of a whole copy. The AT-SPI click
// needs the bridge on.
std::vector<Tool> timeStops(const std::string& label, const std::vector<std::string>& ways, const Desk& desk,
                            const fs::path& source, const TreeShape& shape, int afterMs, int reps)
{
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools;
    for (const std::string& way : ways)
        tools.push_back(windowTool(way, way == "atspi" ? desk.bridgeOn : desk.xcb, "copy", source, dest,
                                   {"--stop", way, "--stop-after-ms", std::to_string(afterMs)}));
    std::printf("%s, stopped %d ms after GO:\n", label.c_str(), afterMs);
    std::fflush(stdout);
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::pair<std::string, double>> latencies;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            Tool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            runOnce(tool, dest, nullptr, nullptr, tool.samples);
            requireUnfinished(dest, shape, tool.name);
            latencies.emplace_back(tool.name + " stop", tool.stopMs.back() / 1000);
        }
        printRep(label, rep, reps, latencies);
    }
    fs::remove_all(dest);
    return tools;
}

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

// The probe starts afterMs after GO and finds the button before its call.
Headline clickHeadline(const std::string& name, const Tool& tool, int afterMs)
{
    Headline row = stopHeadline(name, tool, afterMs);
    char note[160];
    std::snprintf(note, sizeof note, "the button's action through AT-SPI, its probe started %d ms after GO; "
                  "slowest stop %.3f s", afterMs, maxOf(tool.stopMs) / 1000);
    row.notes = {note};
    return row;
}

// Half the time the copy should take where that is under the usual wait,
// so that a small file is still under way when the stop comes.
int stopDelayMs(const Desk& desk, std::int64_t bytes)
{
    if (std::isnan(desk.largeMsPerByte))
        return kStopAfterMs;
    const double expected = desk.largeMsPerByte * static_cast<double>(bytes);
    return std::max(50, std::min(kStopAfterMs, static_cast<int>(expected / 2)));
}

std::vector<Headline> stopInLargeFile(Desk& desk, std::int64_t chosenBytes)
{
    const fs::path source = desk.dir / "stop-src";
    const StopFile file = makeStopFile(source, chosenBytes);
    char name[64];
    std::snprintf(name, sizeof name, "stop in 1 x %.0f MB", megabytes(file.bytes));
    if (!file.why.empty())
        return {skippedRow(name, file.why)};
    const TreeShape& shape = file.shape;
    const std::string& rule = file.rule;
    const int afterMs = stopDelayMs(desk, file.bytes);
    std::vector<std::string> ways{"space", "close"};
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
    const std::string name = "stop in " + std::to_string(trees.small.files) + " small, Space";
    const std::vector<Tool> tools =
        timeStops(name, {"space"}, desk, trees.smallSource, trees.small, afterMs, desk.repsOr(kOtherReps));
    return {stopHeadline(name, tools[0], afterMs)};
}

// The probe's watch: its median call in each run, and the slowest call.
Headline callHeadline(const std::string& name, const Tool& watched)
{
    const Samples& runs = watched.samples;
    Headline row = windowHeadline(name, watched);
    row.against = "-";
    row.figure = median(fieldOfRuns(runs, "call_median_ms"));
    row.unit = Unit::Milliseconds;
    row.goal = kCallGoalMs;
    char note[200];
    std::snprintf(note, sizeof note, "GetExtents of the GO button every 10 ms over the run: the median of the runs' "
                  "medians; slowest %.1f ms; %.0f calls a run", maxOf(fieldOfRuns(runs, "call_max_ms")),
                  median(fieldOfRuns(runs, "calls")));
    row.notes.emplace_back(note);
    return row;
}

// The probe's read of the whole tree, once in each run.
Headline treeHeadline(const std::string& name, const Tool& watched)
{
    const Samples& runs = watched.samples;
    Headline row = windowHeadline(name, watched);
    row.against = "-";
    row.figure = median(fieldOfRuns(runs, "tree_ms")) / 1000;
    row.unit = Unit::Seconds;
    row.goal = kTreeGoalSeconds;
    char note[200];
    std::snprintf(note, sizeof note, "%.0f objects, each its name, role and children, read once the run is under "
                  "way; slowest %.3f s", median(fieldOfRuns(runs, "objects")),
                  maxOf(fieldOfRuns(runs, "tree_ms")) / 1000);
    row.notes.emplace_back(note);
    return row;
}

// An assistive tool beside a run of many small files: one call repeated
// over the run, the whole tree read once in it, and a click on キャンセル.
std::vector<Headline> assistiveTool(Desk& desk, double scale)
{
    const int files = scaled(kAssistedFiles, scale);
    const std::string name = "copy " + std::to_string(files) + " small, AT-SPI";
    const std::string stopName = "stop in " + std::to_string(files) + " small, AT-SPI";
    if (!desk.noBridgeWhy.empty())
        return {skippedRow(name, desk.noBridgeWhy)};
    const fs::path source = desk.dir / "assisted-src";
    const TreeShape shape = makeSmallFileTree(source, files, scaled(kAssistedFolders, scale), kAssistedSeed);
    ::sync();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> watched{windowTool("watched", desk.bridgeOn, "copy", source, dest, {"--watch-atspi"})};
    timeInTurn(name + " watch", watched, dest, &shape, desk.repsOr(kOtherReps));
    // A third of a run, as for the stop by Space among small files.
    const int afterMs = std::max(20, static_cast<int>(median(watched[0].samples.runMs) / 3));
    const std::vector<Tool> clicks =
        timeStops(stopName, {"atspi"}, desk, source, shape, afterMs, desk.repsOr(kOtherReps));
    fs::remove_all(source);
    return {callHeadline(name + " call", watched[0]), treeHeadline(name + " tree", watched[0]),
            clickHeadline(stopName, clicks[0], afterMs)};
}

// The window's peak memory on a tree against its peak on the small tree.
Headline memoryHeadline(const std::string& name, const Tool& window, const Desk& desk)
{
    Headline row = windowHeadline(name, window);
    row.against = "window, " + std::to_string(desk.smallFiles) + " small";
    row.figure = row.peakMb / desk.smallPeakMb;
    row.goal = kFlatMemoryGoal;
    if (std::isnan(desk.smallPeakMb)) {
        row.goal = NAN;
        row.noGoalWhy = "no small-tree row";
    }
    char note[128];
    std::snprintf(note, sizeof note, "peak %.1f MB against %.1f MB on the small tree", row.peakMb, desk.smallPeakMb);
    row.notes.emplace_back(note);
    return row;
}

// Input and memory over a run of a million tiny files in folders of 500.
std::vector<Headline> tinyFiles(Desk& desk, double scale)
{
    const int files = scaled(kTinyFiles, scale);
    const std::string name = "copy " + std::to_string(files) + " tiny";
    std::printf("building %d tiny files ...\n", files);
    std::fflush(stdout);
    const fs::path source = desk.dir / "tiny-src";
    const TreeShape shape = makeTinyFileTree(source, files, std::max(1, files / kTinyFilesPerFolder), kTinySeed);
    ::sync();
    const fs::path dest = desk.dir / "dst";
    std::vector<Tool> tools{windowTool("window", desk.xcb, "copy", source, dest)};
    timeInTurn(name, tools, dest, &shape, desk.repsOr(kTinyReps));
    fs::remove_all(source);

    Headline gap = windowHeadline(name + ", input", tools[0]);
    gap.against = "-";
    gap.figure = gap.gapMs;
    gap.unit = Unit::Milliseconds;
    gap.goal = kInputGapGoalMs;
    return {gap, memoryHeadline(name + ", memory", tools[0], desk)};
}

void append(std::vector<Headline>& rows, std::vector<Headline> more)
{
    for (Headline& row : more)
        rows.push_back(std::move(row));
}

// A private session bus with the AT-SPI bus launcher on it, for the rows
// with the accessibility bridge; they are skipped without one.
std::unique_ptr<support::SessionBus> startBridgeBus(Desk& desk)
{
    std::string why;
    std::unique_ptr<support::SessionBus> bus = support::SessionBus::start(desk.dir, why);
    if (!bus || !bus->startAccessibilityBus(desk.display, why)) {
        desk.noBridgeWhy = "no accessibility bus: " + why;
        std::printf("desktop: %s\n", desk.noBridgeWhy.c_str());
        return nullptr;
    }
    std::printf("desktop: private session bus at %s\n", bus->address().c_str());
    desk.bridgeOff = desk.xcb;
    desk.bridgeOff.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
    desk.bridgeOff.unset = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "AT_SPI_BUS_ADDRESS"};
    desk.bridgeOn = desk.bridgeOff;
    desk.bridgeOn.env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    desk.bridgeOn.unset = {"AT_SPI_BUS_ADDRESS"};
    return bus;
}

} // namespace

void runDesktop(const fs::path& dir, const Trees& trees, const DesktopOptions& options)
{
    std::string why;
    const std::unique_ptr<support::PrivateDisplay> display =
        support::PrivateDisplay::start(dir / "xvfb-desktop.log", kScreen, why);
    if (!display) {
        std::printf("desktop: skipped, it runs on xcb only: %s\n", why.c_str());
        return;
    }
    std::printf("desktop: Xvfb on %s\n", display->name().c_str());
    Desk desk{dir, xcbSetup(display->name()), display->name(), options.reps};
    const std::unique_ptr<support::SessionBus> bus = startBridgeBus(desk);

    std::vector<Headline> rows;
    append(rows, guarded(trees.smallName, [&] { return copySmall(desk, trees); }));
    append(rows, guarded("copy " + kRealTree.native(), [&] { return copyRealTree(desk); }));
    append(rows, guarded(trees.largeName, [&] { return copyLarge(desk, trees); }));
    append(rows, guarded("move across filesystems", [&] { return moveAcross(desk, trees); }));
    append(rows, guarded("accessibility bridge", [&] { return accessibility(desk, options.scale); }));
    append(rows, guarded("stop in a large file", [&] { return stopInLargeFile(desk, options.hugeBytes); }));
    append(rows, guarded("stop in small files", [&] { return stopInSmallFiles(desk, trees); }));
    append(rows, guarded("assistive tool", [&] { return assistiveTool(desk, options.scale); }));
    append(rows, guarded("tiny files", [&] { return tinyFiles(desk, options.scale); }));
    printHeadline(rows, dir);
    std::fflush(stdout);
}

} // namespace vantro::bench
