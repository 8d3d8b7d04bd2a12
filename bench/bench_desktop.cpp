/*
 * Starts a private X display and session bus, runs the desktop rows on them one after another, and
 * prints one table at the end. A row builds its tools, times them through runOnce, and returns
 * finished Headline values that are collected before anything is tabulated. The rows share one
 * Desk, which carries the child setups and also medians that early rows leave for later ones, so
 * their order matters. A row that throws becomes a failed line, while a display that does not
 * start ends the session before the first row.
 */
#include "bench_desktop.h"

#include "bench_desktop_rows.h"
#include "bench_tab_switch.h"
#include "bench_machine.h"
#include "private_display.h"
#include "session_bus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {

// ---- the tools of a row --------------------------------------------------

namespace {

// Timings go to the caller's samples, but workers, failures, accessible and stopMs go to the tool
// itself, so a warm-up run made by timeInTurn leaves its mark on them too. failures keeps the
// highest count of the runs; workers and accessible hold what the last run reported.
void recordWindow(Tool& tool, const ChildResult& result, Samples& samples)
{
    addWindow(samples, result, tool.failuresAllowed);
    const std::string platform = textField(result.out, "platform");
    // The headline is stated for xcb, so a figure from another Qt platform must not enter it; the
    // throw fails the whole row.
    if (platform != "xcb")
        throw std::runtime_error(tool.name + " ran on " + platform + ", not xcb");
    tool.workers = static_cast<int>(field(result.out, "workers"));
    tool.failures = std::max(tool.failures, static_cast<int>(field(result.out, "failures")));
    tool.accessible = static_cast<int>(field(result.out, "a11y"));
    tool.stopMs.push_back(field(result.out, "stop_ms"));
}

} // namespace

void runOnce(Tool& tool, const fs::path& dest, const TreeShape* shape, const MoveFrom* move, Samples& samples)
{
    // A move empties its source, so that is filled again before each run. A copy needs only a
    // fresh DST, and for cp it must not exist: cp -a into an existing folder would create a
    // subfolder there, and verifyTree would look one level too high.
    if (move)
        prepareMove(move->tree, move->moveSource, dest);
    else
        freshFolder(dest, tool.wantsDest);
    const ChildResult result = runInTurn(tool.steps(), tool.setup);
    if (tool.isWindow)
        recordWindow(tool, result, samples);
    else
        addBaseline(samples, result, tool.name);
    // A window that counted failures has rightly left files out, so its tree is not compared with
    // shape. A baseline is compared whenever there is a shape.
    const bool whole = !tool.isWindow || field(result.out, "failures") == 0;
    if (shape && whole)
        verifyTree(dest, *shape, tool.name);
    // Only files count here: empty folders left in the source do not fail the run.
    if (move && measureTree(move->moveSource).files != 0)
        throw std::runtime_error(tool.name + "'s move left files in its source");
}

void timeInTurn(const std::string& label, std::vector<Tool>& tools, const fs::path& dest, const TreeShape* shape,
                int reps, const MoveFrom* move)
{
    std::printf("%s:\n", label.c_str());
    std::fflush(stdout);
    // The warm-up has samples of its own, so its wall times are printed below but never reach a
    // tool's median.
    std::vector<Samples> warmUp(tools.size());
    for (std::size_t t = 0; t < tools.size(); ++t)
        runOnce(tools[t], dest, shape, move, warmUp[t]);
    std::printf("  warm-up, untimed:");
    for (std::size_t t = 0; t < tools.size(); ++t)
        std::printf("  %s %.3f s", tools[t].name.c_str(), warmUp[t].wall[0]);
    std::printf("\n");

    for (int rep = 0; rep < reps; ++rep) {
        // With three tools the even rounds run 0, 1, 2 and the odd ones 2, 1, 0.
        std::vector<std::size_t> order(tools.size());
        for (std::size_t t = 0; t < order.size(); ++t)
            order[t] = rep % 2 ? order.size() - 1 - t : t;
        std::vector<std::pair<std::string, double>> times;
        for (const std::size_t t : order) {
            runOnce(tools[t], dest, shape, move, tools[t].samples);
            // back() is the run just made, since runOnce adds its samples at the end.
            times.emplace_back(tools[t].name, tools[t].samples.wall.back());
        }
        printRep(label, rep, reps, times);
    }
    if (move)
        fs::remove_all(move->moveSource);
    fs::remove_all(dest);
}

// The child is this same program, called as run-window, extraArgs, mode, source, DST. The lambda
// holds its own copy of argv, so the tool can outlive the paths it was built from. It is a single
// step: no sync is appended here as there is for cp and mv.
Tool windowTool(const std::string& name, const ChildSetup& setup, const std::string& mode, const fs::path& source,
                const fs::path& dest, std::vector<std::string> extraArgs)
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

Headline skippedRow(const std::string& name, const std::string& why)
{
    std::printf("%s: skipped, %s\n", name.c_str(), why.c_str());
    Headline row;
    row.name = name;
    row.skipped = why;
    return row;
}

// The median, gap and peak come from the timed samples alone. against, base, figure and goal keep
// their defaults, and the caller must fill in those its row needs.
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

namespace {

// NAN must be caught before the comparison, because figure <= NAN is false and a row without a
// goal would count as missed.
std::string verdictOf(const Headline& row)
{
    if (!row.failed.empty())
        return "FAILED";
    if (std::isnan(row.goal))
        return "-";
    return verdict(row.figure <= row.goal);
}

// Goals are round numbers and get fewer decimals than measurements: a goal of 50 prints as "50
// ms", a measured 12.34 as "12.3 ms".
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

// noGoalWhy is shown only when goal is NAN, so a row that wants its reason printed has to clear
// the goal as well.
std::string goalText(const Headline& row)
{
    if (std::isnan(row.goal))
        return row.noGoalWhy.empty() ? "-" : row.noGoalWhy;
    return "<= " + inUnit(row.goal, row.unit, true);
}

// A stop or a call has no base time, and its NAN prints as a dash.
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
    // Skipped and failed rows are printed without their figures, which are still NAN or -1.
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
    // The single failed row stands in for all the headlines timeRow would have returned, even
    // where a row normally gives two or three.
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

// more is taken by value, so its rows can be moved out without touching anything of the caller's.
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
    // Both setups use the same display and bus and differ only in the variable that turns the
    // bridge on. bridgeOff unsets it in case the caller's environment has it, and both unset
    // AT_SPI_BUS_ADDRESS, so that an inherited address does not lead the window to the user's own
    // accessibility bus.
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
    // bus and display are held to the end of this function, because the child setups in desk name
    // them by address. bus may be null; the rows then go by desk.noBridgeWhy.
    const std::unique_ptr<support::SessionBus> bus = startBridgeBus(desk);

    // copySmall fills smallRunMs, smallPeakMb and smallFiles, and copyLarge fills largeMsPerByte,
    // so both come before the stops and the tiny files. If one of them fails while timing, its
    // medians stay NAN, and the later rows use a default delay or drop their goal.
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
    append(rows, guarded("tab switches", [&] { return tabSwitchesDuringALargeCopy(desk, options.hugeBytes); }));
    printHeadline(rows, dir);
    std::fflush(stdout);
}

} // namespace vantro::bench
