/*
 * Times cp, rsync and the window for each combination of tree, platform and CPU count, and holds
 * the results against fixed goals. runMatrix settles the platforms and CPU sets first, then has
 * timeMatrixCell fill one MatrixCell per combination; that sends the three tools through
 * runMatrixTool, which rebuilds DST, runs the child, stores its samples and checks the copy. The
 * table and the goals are printed from the finished cells only, so an exception from a run ends
 * the matrix without either. The cells share one DST, so they have to run one after another.
 */
#include "bench_matrix.h"

#include "bench_machine.h"
#include "private_display.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantro::bench {

namespace {

// A platform the window runs on, and what its child needs to find it.
struct Platform {
    // Compared as a string with the platform the window reports, so any other spelling makes
    // runMatrixTool throw.
    std::string name;  // as QGuiApplication::platformName() says it
    std::vector<std::string> env;
};

// One case on one platform with N CPUs and N workers.
struct MatrixCell {
    std::string name;
    bool smallFiles = false;
    std::string platform;
    // Both the size of the pinned CPU set and the worker count asked of the window.
    int cores = 0;
    Samples cp, rsync, window;
};

// A tool of the matrix; cp -a creates DST itself, the others fill an empty one.
struct MatrixTool {
    std::string name;
    Steps steps;
    ChildSetup setup;
    bool wantsDest = true;
    bool isWindow = false;
};

std::string coresText(int cores) { return std::to_string(cores) + (cores == 1 ? " core" : " cores"); }

void runMatrixTool(const MatrixTool& tool, const MatrixCell& cell, const fs::path& dest, const TreeShape& shape,
                   Samples& samples)
{
    // DST is rebuilt before the child starts and verified after it was reaped, so neither counts
    // towards the measured wall time.
    freshFolder(dest, tool.wantsDest);
    const ChildResult result = runInTurn(tool.steps, tool.setup);
    if (tool.isWindow) {
        addWindow(samples, result);
        const int workers = static_cast<int>(field(result.out, "workers"));
        const std::string platform = textField(result.out, "platform");
        // A window with another platform or pool size could still copy the tree whole, and its
        // time would then stand in the wrong row. In a 4-core xcb cell only 4 workers on xcb pass.
        if (workers != cell.cores || platform != cell.platform)
            throw std::runtime_error("the window ran with " + std::to_string(workers) + " workers on " + platform +
                                     ", not " + std::to_string(cell.cores) + " on " + cell.platform);
    } else {
        addBaseline(samples, result, tool.name);
    }
    verifyTree(dest, shape, tool.name + " (" + cell.platform + ", " + std::to_string(cell.cores) + " cores)");
}

// cp -a and rsync -a, each followed by sync -f DST, and the window, in that
// order within each rep, all on the same CPUs; one untimed round first, as
// timeCopy does.
MatrixCell timeMatrixCell(const std::string& name, bool smallFiles, const fs::path& source, const fs::path& dest,
                          const TreeShape& shape, const Platform& platform, const std::vector<int>& cpus, int reps)
{
    MatrixCell cell{name, smallFiles, platform.name, static_cast<int>(cpus.size()), {}, {}, {}};
    const std::string workers = std::to_string(cpus.size());
    ChildSetup pinned = shellSetup();
    pinned.cpus = cpus;
    // Copied from pinned after its CPUs are set, so the window is held to the same CPUs as cp and
    // rsync; only its environment differs.
    ChildSetup onPlatform = pinned;
    onPlatform.env = platform.env;
    // samples and warmUp below match this list by position, as do the names printed with them, so
    // a tool that is moved or added needs the same change there. The two flags at the end are
    // wantsDest and isWindow. cp must find no DST: given an existing folder, cp -a puts the tree
    // one level down inside it.
    const std::vector<MatrixTool> tools{
        {kCpBaseline, thenSync({"cp", "-a", source.native(), dest.native()}, dest), pinned, false, false},
        // The trailing slashes copy what SRC holds into DST, as the others do.
        {kRsyncBaseline, thenSync({"rsync", "-a", source.native() + "/", dest.native() + "/"}, dest), pinned, true,
         false},
        {"the window",
         {{selfPath().native(), "run-window", "--workers", workers, "copy", source.native(), dest.native()}},
         onPlatform, true, true},
    };
    Samples* samples[] = {&cell.cp, &cell.rsync, &cell.window};
    const std::string label = name + ", " + platform.name + ", " + coresText(cell.cores);

    // The first round meets the caches in another state than the later ones, so its samples go
    // into an array of their own and stay out of the medians. The checks in runMatrixTool apply to
    // it all the same.
    Samples warmUp[3];
    for (std::size_t t = 0; t < tools.size(); ++t)
        runMatrixTool(tools[t], cell, dest, shape, warmUp[t]);
    std::printf("  %s warm-up, untimed: cp %.3f s  rsync %.3f s  window %.3f s\n", label.c_str(),
                warmUp[0].wall[0], warmUp[1].wall[0], warmUp[2].wall[0]);

    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t t = 0; t < tools.size(); ++t)
            runMatrixTool(tools[t], cell, dest, shape, *samples[t]);
        printRep(label, rep, reps, {{"cp", cell.cp.wall.back()}, {"rsync", cell.rsync.wall.back()},
                                    {"window", cell.window.wall.back()}});
    }
    // Without this the last copy would keep its disk space after the cell is done.
    freshFolder(dest, false);
    return cell;
}

// Median over median, not the median of the ratios of each rep: window times of 1.0, 1.2 and 3.0 s
// against cp times of 2.0, 2.4 and 2.5 s give 1.2 / 2.4 = 0.50.
double windowOverCp(const MatrixCell& cell) { return median(cell.window.wall) / median(cell.cp.wall); }

void printMatrixTable(const std::vector<MatrixCell>& cells)
{
    std::printf("\nMatrix: the real window against cp -a and rsync -a, each followed by sync -f DST,\n"
                "every tool on the first N CPUs (as taskset -c 0-(N-1) sets them), the window with\n"
                "a pool of N workers\n"
                "%-22s %-9s %10s %9s %12s %9s %10s %13s %13s %10s %6s\n", "case", "platform", "cores=pool",
                "cp+sync s", "rsync+sync s", "window s", "window/cp", "window/rsync", "input gap ms", "window MB",
                "cp MB");
    // Times are medians, which one slow run hardly moves, while the gap and memory columns take
    // the highest value, so a single bad run shows there.
    for (const MatrixCell& cell : cells) {
        const double cp = median(cell.cp.wall);
        const double rsync = median(cell.rsync.wall);
        const double window = median(cell.window.wall);
        std::printf("%-22s %-9s %10d %9.3f %12.3f %9.3f %10.2f %13.2f %13.1f %10.1f %6.1f\n", cell.name.c_str(),
                    cell.platform.c_str(), cell.cores, cp, rsync, window, window / cp, window / rsync,
                    maxOf(cell.window.gapMs), maxOf(cell.window.peakMb), maxOf(cell.cp.peakMb));
    }
    std::printf("  s: median wall time, fork to reap, the window's start-up and the sync -f\n"
                "  included; input gap: the longest wait between two timeouts of a 1 ms timer in any\n"
                "  window run; MB: highest max RSS of the runs.\n");
}

// One goal over the cells it covers: met when each of them keeps it.
template <typename Covers, typename Value>
void printMatrixGoal(const std::vector<MatrixCell>& cells, const std::string& goal, const char* unit, double limit,
                     bool strict, Covers covers, Value value)
{
    std::string worst;
    std::vector<std::string> missed;
    double worstValue = -INFINITY;
    for (const MatrixCell& cell : cells) {
        if (!covers(cell))
            continue;
        const double v = value(cell);
        char where[128];
        std::snprintf(where, sizeof where, "%s, %s, %s: %.2f%s", cell.name.c_str(), cell.platform.c_str(),
                      coresText(cell.cores).c_str(), v, unit);
        if (v > worstValue) {
            worstValue = v;
            worst = where;
        }
        // The unrounded value is judged although two decimals are printed: 0.504 against a limit
        // of 0.50 shows as 0.50 and is still listed as missed. strict decides the limit itself:
        // exactly 100 ms misses, exactly 0.50 x is met. The comparisons are negated so that a NaN,
        // which fails both, lands among the missed.
        if (strict ? !(v < limit) : !(v <= limit))
            missed.emplace_back(where);
    }
    // worst stays empty when covers accepted no cell, for instance when the machine has too few
    // CPUs for the 4-core rows; that must not pass as met.
    if (worst.empty()) {
        std::printf("  %s: not measured here\n", goal.c_str());
    } else if (missed.empty()) {
        std::printf("  %s: met (worst %s)\n", goal.c_str(), worst.c_str());
    } else {
        std::printf("  %s: MISSED\n", goal.c_str());
        for (const std::string& where : missed)
            std::printf("      %s\n", where.c_str());
    }
}

void printMatrixGoals(const std::vector<MatrixCell>& cells, const std::string& smallName,
                      const std::string& largeName)
{
    std::printf("  goals:\n");
    // The covers lambdas decide which cells a ratio goal sees: a small-file cell with 1 or 3 cores
    // falls under none of them and is judged on input gap and memory alone.
    const auto ratio = [](const MatrixCell& c) { return windowOverCp(c); };
    printMatrixGoal(cells, smallName + ", 4 or more cores: window at most 0.50 x cp -a + sync -f", " x", 0.50, false,
                    [](const MatrixCell& c) { return c.smallFiles && c.cores >= 4; }, ratio);
    printMatrixGoal(cells, smallName + ", 2 cores: window at most 1.00 x cp -a + sync -f", " x", 1.00, false,
                    [](const MatrixCell& c) { return c.smallFiles && c.cores == 2; }, ratio);
    printMatrixGoal(cells, largeName + ", every configuration: window at most 1.05 x cp -a + sync -f", " x", 1.05, false,
                    [](const MatrixCell& c) { return !c.smallFiles; }, ratio);
    printMatrixGoal(cells, "longest input gap under 100 ms, every case", " ms", 100, true,
                    [](const MatrixCell&) { return true; }, [](const MatrixCell& c) { return maxOf(c.window.gapMs); });
    printMatrixGoal(cells, "window peak memory under 100 MB, every case", " MB", 100, true,
                    [](const MatrixCell&) { return true; }, [](const MatrixCell& c) { return maxOf(c.window.peakMb); });
}

} // namespace

void runMatrix(const fs::path& dir, const Trees& trees, const std::vector<int>& coreCounts, int reps)
{
    std::vector<Platform> platforms{{"offscreen", {"QT_QPA_PLATFORM=offscreen"}}};
    std::string why;
    // display stays in scope to the end of the function, because the xcb children connect to that
    // server by name during the loops below. When it is null, why is printed as the reason and the
    // offscreen rows still run.
    const std::unique_ptr<support::PrivateDisplay> display =
        support::PrivateDisplay::start(dir / "xvfb.log", kScreen, why);
    if (display) {
        platforms.push_back({"xcb", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display->name()}});
        std::printf("matrix: Xvfb on %s for the xcb rows\n", display->name().c_str());
    } else {
        std::printf("matrix: the xcb rows are skipped: %s\n", why.c_str());
    }

    const std::vector<int> allowed = allowedCpus();
    std::vector<std::vector<int>> cpuSets;
    for (const int cores : coreCounts) {
        // Counts are taken to be 1 or more. allowed is in ascending order, so a set holds the
        // lowest CPUs this process may use, which need not start at 0: with 2, 3 and 6 allowed, a
        // count of 2 gives CPUs 2 and 3, and a count of 4 is skipped.
        if (cores > static_cast<int>(allowed.size())) {
            std::printf("matrix: %d cores skipped, this machine lets us use %zu\n", cores, allowed.size());
            continue;
        }
        cpuSets.emplace_back(allowed.begin(), allowed.begin() + cores);
    }

    std::vector<MatrixCell> cells;
    // Names, paths and shapes are references into trees, which the caller keeps alive during the
    // call.
    const struct {
        const std::string& name;
        bool smallFiles;
        const fs::path& source;
        const TreeShape& shape;
    } cases[] = {{trees.smallName, true, trees.smallSource, trees.small},
                 {trees.largeName, false, trees.largeSource, trees.large}};
    for (const auto& c : cases) {
        for (const Platform& platform : platforms) {
            for (const std::vector<int>& cpus : cpuSets) {
                std::printf("%s, %s, CPUs %s:\n", c.name.c_str(), platform.name.c_str(), cpuList(cpus).c_str());
                // Flushed so that the heading appears before the long runs of the cell, even when
                // stdout is a file or a pipe.
                std::fflush(stdout);
                cells.push_back(timeMatrixCell(c.name, c.smallFiles, c.source, dir / "dst", c.shape, platform, cpus,
                                               reps));
            }
        }
    }
    printMatrixTable(cells);
    printMatrixGoals(cells, trees.smallName, trees.largeName);
    std::fflush(stdout);
}

} // namespace vantro::bench
