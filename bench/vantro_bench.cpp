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
//                [--only desktop|stops|floor|backup|matrix|classic|fidelity|shares] [--stops N]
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
#include "bench_matrix.h"
#include "bench_options.h"
#include "bench_runs.h"
#include "bench_shares.h"
#include "bench_stops.h"
#include "bench_tab_switch.h"
#include "bench_tree.h"
#include "bench_window.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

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
    // Clears what an earlier process with the same path may have left, so the trees are built into
    // an empty folder. Both calls throw on failure, which stops the benchmark before anything is
    // timed.
    explicit WorkDir(fs::path path) : path_(std::move(path))
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~WorkDir()
    {
        // The overload with an error code does not report failures by throwing. The destructor may
        // be running while an exception is on its way to main, and a second one escaping from here
        // would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Two objects with the same path would each remove the folder, the first of them while the
    // other still hands out the path.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The steady clock only moves forward, so setting the system time during a long benchmark does not
// distort the figures.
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
        runFloor(dir, trees, {options.scale, options.reps, options.emptyFiles});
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
    if (options.shares) {
        const auto start = std::chrono::steady_clock::now();
        runShares(dir, {options.scale, options.reps, options.stopCount});
        std::printf("share rows done in %.1f min\n", minutesSince(start));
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
    if (argc >= 2 && std::strcmp(argv[1], "run-tab-switches") == 0)
        return runTabSwitchCommand(argc, argv);
    try {
        return runBenchmark(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantro_bench: %s\n", e.what());
        return 1;
    }
}
