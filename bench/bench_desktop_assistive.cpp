// The desktop rows of the accessibility bridge: a copy with the bridge on
// against the same copy with it off, and an assistive tool beside a run of
// many small files, its calls, its read of the whole tree and its click on
// キャンセル.

#include "bench_desktop_rows.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {

namespace {

constexpr int kAccessibilityFiles = 30000;
constexpr int kAccessibilityFolders = 600;
constexpr std::uint64_t kAccessibilitySeed = 0x5EED0006;
constexpr double kAccessibilityGoal = 1.15;
constexpr int kAssistedFiles = 150000;
constexpr int kAssistedFolders = 3000;
constexpr std::uint64_t kAssistedSeed = 0x5EED0008;
constexpr double kCallGoalMs = 3;            // one AT-SPI call, median
constexpr double kTreeGoalSeconds = 0.25;    // the whole accessible tree

// key= of each of the window's runs in samples.
std::vector<double> fieldOfRuns(const Samples& samples, const std::string& key)
{
    std::vector<double> values;
    for (const std::string& output : samples.outputs)
        values.push_back(field(output, key));
    return values;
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

} // namespace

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

} // namespace vantro::bench
