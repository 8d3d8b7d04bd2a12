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
#include "bench_classic.h"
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
constexpr int kSmallReps = 5;
constexpr int kLargeReps = 3;
constexpr int kMatrixReps = 3;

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
