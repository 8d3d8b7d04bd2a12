// Times the program as a user gets it, the real main window on xcb with its
// own worker count, against cp -a and mv, with the accessibility bridge on
// and off, and how soon a run stops (the desktop rows, the headline); how
// long a stop takes to end a run of the command line and of the window,
// among small files and inside one large file (the stop latency); the
// command line against cp -a and against eight cp -a at once, with the disk's
// write requests per file (the floor); a second dated backup linked to the
// first against rsync --link-dest, and a re-run with nothing to do against
// rsync -a and cp -a -n (the backup rows); copies through the window against
// cp -a and rsync -a, with the CPUs and the worker pool fixed to 1, 2, 4 and
// 8, on the offscreen and the xcb platform (the matrix); the transfer core against cp and mv on one
// filesystem, one copy through the window against the core alone and against
// cp (the classic runs); and a move into a second filesystem, a sparse file
// and the cost of carrying attributes (the fidelity runs).
//
//   vantro_bench [--scale F] [--reps N] [--dir D]
//                [--only desktop|stops|floor|backup|matrix|classic|fidelity] [--stops N]
//
// Every timed run is a child process, the core's as much as cp's, so wall
// time and peak memory (wait4) are taken the same way for both. The core's
// run ends once what it wrote is on disk; cp, rsync and mv are each followed
// by sync -f DST, timed with them.

#include "bench_backup.h"
#include "bench_child.h"
#include "bench_desktop.h"
#include "bench_fidelity.h"
#include "bench_floor.h"
#include "bench_machine.h"
#include "bench_options.h"
#include "bench_runs.h"
#include "bench_stops.h"
#include "bench_tree.h"
#include "bench_window.h"
#include "private_display.h"
#include "worker_count.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantro::bench {
namespace {

constexpr int kSmallFiles = 100000;
constexpr int kSmallFolders = 2000;
constexpr int kLargeFiles = 8;
constexpr std::int64_t kLargeFileBytes = std::int64_t{512} << 20;
constexpr std::uint64_t kSmallSeed = 0x5EED0001;
constexpr std::uint64_t kLargeSeed = 0x5EED0002;
constexpr std::int64_t kHugeFileBytes = std::int64_t{2} << 30;
constexpr std::uint64_t kHugeSeed = 0x5EED0003;
constexpr int kSmallReps = 5;
constexpr int kLargeReps = 3;
constexpr int kMatrixReps = 3;

struct Row {
    std::string name;
    std::string baseline;
    Samples base, core;
    TreeShape shape;
};

// One copy through the main window against the core alone or against cp.
struct WindowRow {
    std::string name;
    std::string baseline;
    bool againstCore = false;
    Samples base, window;
};

// Removes the benchmark's folder however the benchmark ends.
class WorkDir {
public:
    explicit WorkDir(fs::path path) : path_(std::move(path))
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~WorkDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- timed runs ----------------------------------------------------------

// cp -a SRC DST + sync -f DST against the core, alternately, DST fresh
// before each.
Row timeCopy(const std::string& name, const fs::path& source, const fs::path& dest, int reps,
             const TreeShape& shape)
{
    Row row{name, kCpBaseline, {}, {}, shape};
    const std::string self = selfPath().native();
    const Steps cp = thenSync({"cp", "-a", source.native(), dest.native()}, dest);
    const std::vector<std::string> core{self, "run-core", "copy", source.native(), dest.native()};

    // The first large write after a quiet disk pays for writeback ramping
    // up; one untimed round keeps that off whichever tool happens to go first.
    Samples warmUp;
    freshFolder(dest, false);  // cp -a creates DST itself
    addBaseline(warmUp, runInTurn(cp), "cp");
    verifyTree(dest, shape, "cp");
    freshFolder(dest, true);   // the core fills an existing DST
    addCore(warmUp, runChild(core));
    verifyTree(dest, shape, "the core");
    std::printf("  %s warm-up, untimed: cp %.3f s  core %.3f s\n", name.c_str(), warmUp.wall[0],
                warmUp.wall[1]);

    for (int rep = 0; rep < reps; ++rep) {
        freshFolder(dest, false);
        addBaseline(row.base, runInTurn(cp), "cp");
        freshFolder(dest, true);
        addCore(row.core, runChild(core));
        printRep(name, rep, reps, {{"cp", row.base.wall.back()}, {"core", row.core.wall.back()}});
    }
    freshFolder(dest, false);
    return row;
}

// The core or cp -a + sync -f, into a fresh DST: cp -a creates DST itself.
void runWindowBaseline(const WindowRow& row, const Steps& steps, const fs::path& dest, Samples& samples)
{
    freshFolder(dest, row.againstCore);
    if (row.againstCore)
        addCore(samples, runInTurn(steps));
    else
        addBaseline(samples, runInTurn(steps), "cp");
}

// Into an existing DST, so that GO does not ask to create it.
void runWindowCopy(const std::vector<std::string>& argv, const fs::path& dest, Samples& samples)
{
    freshFolder(dest, true);
    addWindow(samples, runChild(argv));
}

// The window's copy against the core's or cp's, alternately, one untimed
// round first, as timeCopy does.
WindowRow timeWindow(const std::string& name, bool againstCore, const fs::path& source, const fs::path& dest,
                     int reps, const TreeShape& shape)
{
    WindowRow row{name, againstCore ? "core (run-core)" : kCpBaseline, againstCore, {}, {}};
    const std::string self = selfPath().native();
    const std::string tool = againstCore ? "core" : "cp";
    const Steps base = againstCore ? Steps{{self, "run-core", "copy", source.native(), dest.native()}}
                                   : thenSync({"cp", "-a", source.native(), dest.native()}, dest);
    const std::vector<std::string> window{self, "run-window", "copy", source.native(), dest.native()};

    Samples warmUp;
    runWindowBaseline(row, base, dest, warmUp);
    verifyTree(dest, shape, tool);
    runWindowCopy(window, dest, warmUp);
    verifyTree(dest, shape, "the window");
    std::printf("  %s window vs %s warm-up, untimed: %s %.3f s  window %.3f s\n", name.c_str(), tool.c_str(),
                tool.c_str(), warmUp.wall[0], warmUp.wall[1]);

    for (int rep = 0; rep < reps; ++rep) {
        runWindowBaseline(row, base, dest, row.base);
        runWindowCopy(window, dest, row.window);
        printRep(name + " window vs " + tool, rep, reps,
                 {{tool, row.base.wall.back()}, {"window", row.window.wall.back()}});
    }
    freshFolder(dest, false);
    return row;
}

// The core's move against mv of the top-level entries and against a bare
// rename per file, the two followed by sync -f DST as the core ends with its
// own; one untimed round first, as timeCopy does.
std::vector<Row> timeMove(const std::string& name, const fs::path& source, const fs::path& work, int reps,
                          const TreeShape& shape)
{
    const fs::path moveSource = work / "move-src";
    const fs::path dest = work / "move-dst";
    Row mv{name, kMvBaseline, {}, {}, shape};
    Row floor{name, "rename(2) + sync -f", {}, {}, shape};
    Samples warmUp[3];
    const MoveTool warmTools[] = {
        {MoveTool::Mv, "mv", warmUp[0]}, {MoveTool::Core, "core", warmUp[1]}, {MoveTool::Rename, "rename", warmUp[2]}};
    for (const MoveTool& tool : warmTools)
        runMoveTool(tool, source, moveSource, dest, &shape);
    std::printf("  %s warm-up, untimed: mv %.3f s  core %.3f s  rename %.3f s\n", name.c_str(), warmUp[0].wall[0],
                warmUp[1].wall[0], warmUp[2].wall[0]);

    const MoveTool tools[] = {
        {MoveTool::Mv, "mv", mv.base}, {MoveTool::Core, "core", mv.core}, {MoveTool::Rename, "rename", floor.base}};
    for (int rep = 0; rep < reps; ++rep) {
        for (const MoveTool& tool : tools)
            runMoveTool(tool, source, moveSource, dest, nullptr);
        printRep(name, rep, reps, {{"mv", mv.base.wall.back()}, {"core", mv.core.wall.back()},
                                   {"rename", floor.base.wall.back()}});
    }
    fs::remove_all(moveSource);
    fs::remove_all(dest);
    floor.core = mv.core;
    return {mv, floor};
}

// ---- report --------------------------------------------------------------

void printTable(const std::vector<Row>& rows)
{
    std::printf("\n%-26s %-20s %9s %9s %7s %8s %8s %9s\n", "case", "compared with", "base s", "core s",
                "ratio", "core MB", "base MB", "gap ms");
    for (const Row& row : rows) {
        const double base = median(row.base.wall);
        const double core = median(row.core.wall);
        std::printf("%-26s %-20s %9.3f %9.3f %7.2f %8.1f %8.1f %9.1f\n", row.name.c_str(),
                    row.baseline.c_str(), base, core, core / base, maxOf(row.core.peakMb),
                    maxOf(row.base.peakMb), maxOf(row.core.gapMs));
    }
    std::printf("  s: median wall time, fork to reap; ratio: core / base; MB: highest max RSS\n"
                "  of the runs; gap: the longest wait between two event points in any core run.\n");
}

void printWindowGoals(const std::vector<WindowRow>& rows)
{
    std::printf("  goals:\n");
    for (const WindowRow& row : rows) {
        const double gap = maxOf(row.window.gapMs);
        std::printf("  %-26s input gap %.1f ms, under 100 ms: %s", row.name.c_str(), gap, verdict(gap < 100));
        if (row.againstCore) {
            const double ratio = median(row.window.runMs) / median(row.base.runMs);
            std::printf("; run ratio %.2f, at most 1.10: %s\n", ratio, verdict(ratio <= 1.10));
        } else {
            std::printf("; %.2f x the time of cp -a + sync -f\n", median(row.window.wall) / median(row.base.wall));
        }
    }
}

void printWindowTable(const std::vector<WindowRow>& rows)
{
    std::printf("\nWindow vs core: the same copy through the main window, GO pressed from its event loop\n"
                "%-26s %-20s %9s %9s %7s %9s %9s %9s %9s\n", "case", "compared with", "base s", "window s",
                "ratio", "run s", "run ratio", "window MB", "input ms");
    for (const WindowRow& row : rows) {
        const double base = median(row.base.wall);
        const double window = median(row.window.wall);
        const double run = median(row.window.runMs);
        std::printf("%-26s %-20s %9.3f %9.3f %7.2f %9.3f", row.name.c_str(), row.baseline.c_str(), base, window,
                    window / base, run / 1000);
        if (row.againstCore)
            std::printf(" %9.2f", run / median(row.base.runMs));
        else
            std::printf(" %9s", "-");
        std::printf(" %9.1f %9.1f\n", maxOf(row.window.peakMb), maxOf(row.window.gapMs));
    }
    std::printf("  s: median wall time, fork to reap; ratio: window / base; run s: the window's\n"
                "  median from GO to its final message; run ratio: that / the core's count and\n"
                "  copy, timed inside its runs; MB: highest max RSS of the window's runs; input\n"
                "  ms: the longest wait between two timeouts of a 1 ms timer in any window run.\n");
    printWindowGoals(rows);
}

void printPerFile(const std::vector<Row>& rows)
{
    std::printf("\nPer file (median wall / files)\n%-26s %-20s %9s %9s %11s\n", "case", "compared with",
                "base us", "core us", "core MB/s");
    for (const Row& row : rows) {
        const double files = static_cast<double>(row.shape.files);
        const double core = median(row.core.wall);
        std::printf("%-26s %-20s %9.2f %9.2f", row.name.c_str(), row.baseline.c_str(),
                    median(row.base.wall) / files * 1e6, core / files * 1e6);
        if (row.baseline == kCpBaseline)
            std::printf(" %11.1f", static_cast<double>(row.shape.bytes) / (1 << 20) / core);
        std::printf("\n");
    }
}

void printCountShare(const std::vector<Row>& rows)
{
    std::printf("\nCounting pass (countFiles alone, timed inside the core's runs)\n");
    std::string previous;
    for (const Row& row : rows) {
        if (row.name == previous)
            continue;  // the move's rows share one set of core runs
        previous = row.name;
        const double countMs = median(row.core.countMs);
        const double share = countMs / (median(row.core.wall) * 1000) * 100;
        std::printf("  %-26s %9.2f ms  %5.2f %% of the core's time  (%s 5 %%)\n", row.name.c_str(), countMs,
                    share, share < 5 ? "under" : "OVER");
    }
}

// ---- the matrix ----------------------------------------------------------

// A platform the window runs on, and what its child needs to find it.
struct Platform {
    std::string name;  // as QGuiApplication::platformName() says it
    std::vector<std::string> env;
};

// One case on one platform with N CPUs and N workers.
struct MatrixCell {
    std::string name;
    bool smallFiles = false;
    std::string platform;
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
    freshFolder(dest, tool.wantsDest);
    const ChildResult result = runInTurn(tool.steps, tool.setup);
    if (tool.isWindow) {
        addWindow(samples, result);
        const int workers = static_cast<int>(field(result.out, "workers"));
        const std::string platform = textField(result.out, "platform");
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
    ChildSetup onPlatform = pinned;
    onPlatform.env = platform.env;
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
    freshFolder(dest, false);
    return cell;
}

double windowOverCp(const MatrixCell& cell) { return median(cell.window.wall) / median(cell.cp.wall); }

void printMatrixTable(const std::vector<MatrixCell>& cells)
{
    std::printf("\nMatrix: the real window against cp -a and rsync -a, each followed by sync -f DST,\n"
                "every tool on the first N CPUs (as taskset -c 0-(N-1) sets them), the window with\n"
                "a pool of N workers\n"
                "%-22s %-9s %10s %9s %12s %9s %10s %13s %13s %10s %6s\n", "case", "platform", "cores=pool",
                "cp+sync s", "rsync+sync s", "window s", "window/cp", "window/rsync", "input gap ms", "window MB",
                "cp MB");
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
        if (strict ? !(v < limit) : !(v <= limit))
            missed.emplace_back(where);
    }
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

void runMatrix(const fs::path& dir, const Trees& trees, const std::vector<int>& coreCounts, int reps)
{
    std::vector<Platform> platforms{{"offscreen", {"QT_QPA_PLATFORM=offscreen"}}};
    std::string why;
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
        if (cores > static_cast<int>(allowed.size())) {
            std::printf("matrix: %d cores skipped, this machine lets us use %zu\n", cores, allowed.size());
            continue;
        }
        cpuSets.emplace_back(allowed.begin(), allowed.begin() + cores);
    }

    std::vector<MatrixCell> cells;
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

// The core against cp and mv, the window against the core and cp. Removes
// the large tree: the move runs with the page cache it had before.
void runClassic(const fs::path& dir, const Trees& trees, double scale, int smallReps, int largeReps)
{
    const auto hugeBytes =
        std::max<std::int64_t>(1, std::llround(static_cast<double>(kHugeFileBytes) * scale));
    char hugeName[64];
    std::snprintf(hugeName, sizeof hugeName, "copy 1 x %.0f MB", static_cast<double>(hugeBytes) / (1 << 20));

    std::vector<Row> rows;
    std::vector<WindowRow> windowRows;
    rows.push_back(timeCopy(trees.smallName, trees.smallSource, dir / "dst", smallReps, trees.small));
    windowRows.push_back(timeWindow(trees.smallName, true, trees.smallSource, dir / "dst", smallReps, trees.small));
    rows.push_back(timeCopy(trees.largeName, trees.largeSource, dir / "dst", largeReps, trees.large));
    fs::remove_all(trees.largeSource);  // frees the page cache for the move
    for (Row& row : timeMove("move " + std::to_string(trees.small.files) + " small", trees.smallSource, dir,
                             smallReps, trees.small))
        rows.push_back(std::move(row));

    // Built only now, so that the move runs with the page cache it had before.
    std::printf("building the single large file ...\n");
    std::fflush(stdout);
    const TreeShape huge = makeLargeFileTree(dir / "huge-src", 1, hugeBytes, kHugeSeed);
    ::sync();
    windowRows.push_back(timeWindow(hugeName, false, dir / "huge-src", dir / "dst", largeReps, huge));
    fs::remove_all(dir / "huge-src");

    printTable(rows);
    printWindowTable(windowRows);
    printPerFile(rows);
    printCountShare(rows);
    std::printf("\nThe move: the core moves every file into a destination tree it creates,\n"
                "one rename per file, and leaves the emptied source folders behind. mv gets\n"
                "the top-level entries of the source and renames each of them whole, folders\n"
                "included, so it does far fewer renames; the rename(2) row is the least a\n"
                "per-file move must do (one mkdir per folder, one rename per file). mv and\n"
                "the rename walk are followed by sync -f DST, as the core ends with a flush.\n"
                "The core and the window here pick their own worker count (%d for this folder).\n",
                workerCount());
}

double minutesSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
}

int runBenchmark(const Options& options)
{
    installInterruptHandler();
    const auto started = std::chrono::steady_clock::now();
    const fs::path base = options.dir.empty() ? selfPath().parent_path() : fs::absolute(options.dir);
    WorkDir work(base / ("bench-trees-" + std::to_string(::getpid())));
    const fs::path& dir = work.path();

    const int smallFiles = scaled(kSmallFiles, options.scale);
    const int smallFolders = scaled(kSmallFolders, options.scale);
    const auto largeBytes = std::max<std::int64_t>(
        1, std::llround(static_cast<double>(kLargeFileBytes) * options.scale));

    std::printf("vantro_bench  scale %g  nproc %d (CPUs %s)  dir %s (%s)\n", options.scale, cpuCount(),
                cpuList(allowedCpus()).c_str(), dir.c_str(), filesystemType(dir).c_str());

    std::printf("building trees ...\n");
    std::fflush(stdout);
    Trees trees;
    trees.smallSource = dir / "small-src";
    trees.largeSource = dir / "large-src";
    trees.smallFolders = smallFolders;
    trees.smallSeed = kSmallSeed;
    trees.small = makeSmallFileTree(trees.smallSource, smallFiles, smallFolders, kSmallSeed);
    std::printf("  small: %lld files, %.1f MB in %d folders", static_cast<long long>(trees.small.files),
                static_cast<double>(trees.small.bytes) / (1 << 20), smallFolders);
    // The backup rows need only the small tree; the fidelity runs make files of their own.
    if (options.desktop || options.floor || options.matrix || options.classic) {
        trees.large = makeLargeFileTree(trees.largeSource, kLargeFiles, largeBytes, kLargeSeed);
        std::printf("; large: %d files of %.1f MB", kLargeFiles, static_cast<double>(largeBytes) / (1 << 20));
    }
    std::printf("\n");
    ::sync();
    trees.smallName = "copy " + std::to_string(smallFiles) + " small";
    char largeName[64];
    std::snprintf(largeName, sizeof largeName, "copy %d x %.0f MB", kLargeFiles,
                  static_cast<double>(largeBytes) / (1 << 20));
    trees.largeName = largeName;
    std::printf("  built in %.1f min\n", minutesSince(started));

    // The desktop rows, the floor and the matrix go first: they need both
    // trees, and the classic runs remove the large one on their way.
    double desktopMinutes = NAN, stopsMinutes = NAN, floorMinutes = NAN, backupMinutes = NAN, matrixMinutes = NAN, classicMinutes = NAN,
           fidelityMinutes = NAN;
    if (options.desktop) {
        const auto start = std::chrono::steady_clock::now();
        runDesktop(dir, trees, {options.scale, options.reps, options.hugeBytes});
        desktopMinutes = minutesSince(start);
        std::printf("desktop rows done in %.1f min\n", desktopMinutes);
    }
    if (options.stops) {
        if (options.desktop)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runStops(dir, trees, {options.stopCount > 0 ? options.stopCount : options.reps, options.hugeBytes});
        stopsMinutes = minutesSince(start);
        std::printf("stop latency rows done in %.1f min\n", stopsMinutes);
    }
    if (options.floor) {
        if (options.desktop || options.stops)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runFloor(dir, trees, {options.scale, options.reps});
        floorMinutes = minutesSince(start);
        std::printf("floor rows done in %.1f min\n", floorMinutes);
    }
    if (options.backup) {
        if (options.desktop || options.stops || options.floor)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runBackup(dir, trees, options.reps);
        backupMinutes = minutesSince(start);
        std::printf("backup rows done in %.1f min\n", backupMinutes);
    }
    if (options.matrix) {
        if (options.desktop || options.stops || options.floor || options.backup)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runMatrix(dir, trees, options.cores, options.reps ? options.reps : kMatrixReps);
        matrixMinutes = minutesSince(start);
        std::printf("matrix done in %.1f min\n", matrixMinutes);
    }
    if (options.classic) {
        if (options.desktop || options.stops || options.floor || options.backup || options.matrix)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runClassic(dir, trees, options.scale, options.reps ? options.reps : kSmallReps,
                   options.reps ? options.reps : kLargeReps);
        classicMinutes = minutesSince(start);
        std::printf("classic runs done in %.1f min\n", classicMinutes);
    }
    if (options.fidelity) {
        if (options.desktop || options.stops || options.floor || options.backup || options.matrix ||
            options.classic)
            std::printf("\n");
        const auto start = std::chrono::steady_clock::now();
        runFidelity(dir, trees, options.scale, options.reps ? options.reps : kSmallReps,
                    options.reps ? options.reps : kLargeReps);
        fidelityMinutes = minutesSince(start);
        std::printf("fidelity runs done in %.1f min\n", fidelityMinutes);
    }

    std::printf("\nEvery run's source is in the page cache; the destination is removed and\n"
                "sync'd before each run, untimed. The core's run ends once what it wrote is\n"
                "on disk (one flush of OUT's filesystem), so cp, rsync and mv are each\n"
                "followed by sync -f DST, timed with them. Each case starts with one untimed\n"
                "round of every tool, which also checks that each copied every file whole\n"
                "(the matrix checks every run).\n"
                "The window's runs: the real main window, its settings in a fresh temporary\n"
                "folder, SRC and DST typed in, copy chosen and GO pressed from the event loop;\n"
                "the run ends when the final message shows, which is answered at once. The\n"
                "classic runs use the platform QT_QPA_PLATFORM names (offscreen when unset),\n"
                "the matrix offscreen and xcb through a private Xvfb, the desktop rows xcb\n"
                "there with the window's own worker count and no CPU pinned.\n");
    std::printf("\nwall time:");
    if (options.desktop)
        std::printf("  desktop %.1f min", desktopMinutes);
    if (options.stops)
        std::printf("  stops %.1f min", stopsMinutes);
    if (options.floor)
        std::printf("  floor %.1f min", floorMinutes);
    if (options.backup)
        std::printf("  backup %.1f min", backupMinutes);
    if (options.matrix)
        std::printf("  matrix %.1f min", matrixMinutes);
    if (options.classic)
        std::printf("  classic %.1f min", classicMinutes);
    if (options.fidelity)
        std::printf("  fidelity %.1f min", fidelityMinutes);
    std::printf("  in all %.1f min\n", minutesSince(started));
    return 0;
}

} // namespace
} // namespace vantro::bench

int main(int argc, char** argv)
{
    using namespace vantro::bench;
    if (argc >= 2 && std::strcmp(argv[1], "run-core") == 0)
        return runCoreCommand(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run-rename") == 0)
        return runRenameCommand(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run-window") == 0)
        return runWindowCommand(argc, argv);
    try {
        return runBenchmark(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantro_bench: %s\n", e.what());
        return 1;
    }
}
