/*
 * Compares the transfer core with cp, mv and a bare rename walk, and the main window with the core
 * and with cp. runClassic drives it: each time function runs an untimed warm-up, then repeats its
 * tools in turn on the same DST path and returns rows of samples, which the print functions reduce
 * to medians and maxima. The tools run as child processes, vantro's own as sub-commands of this
 * same program. The order of the cases is part of the measurement, because building or removing a
 * large tree changes the page cache the next case finds.
 */
#include "bench_classic.h"

#include "worker_count.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vantro::bench {

namespace {

// 2 GiB at scale 1; the shift is done in 64 bits, as an int could not hold the result.
constexpr std::int64_t kHugeFileBytes = std::int64_t{2} << 30;
constexpr std::uint64_t kHugeSeed = 0x5EED0003;

// One line of the report: the samples of one baseline and those of the core, with the tree they
// ran on, which printPerFile needs for its divisions.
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
    // Decides three things: whether DST exists before the baseline runs, how its samples are read,
    // and whether a run ratio can be formed, as only the core reports its own run time.
    bool againstCore = false;
    Samples base, window;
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
    // The two tools need different starts. If DST existed, cp -a would put the source folder
    // inside it, and the tree would sit one level too deep.
    freshFolder(dest, false);  // cp -a creates DST itself
    addBaseline(warmUp, runInTurn(cp), "cp");
    // The trees are verified in the warm-up only; the timed rounds repeat the same commands
    // without it.
    verifyTree(dest, shape, "cp");
    freshFolder(dest, true);   // the core fills an existing DST
    addCore(warmUp, runChild(core));
    verifyTree(dest, shape, "the core");
    // Both tools add to the same warmUp, so wall[0] is cp and wall[1] the core, in the order of
    // the calls above.
    std::printf("  %s warm-up, untimed: cp %.3f s  core %.3f s\n", name.c_str(), warmUp.wall[0],
                warmUp.wall[1]);

    for (int rep = 0; rep < reps; ++rep) {
        freshFolder(dest, false);
        addBaseline(row.base, runInTurn(cp), "cp");
        freshFolder(dest, true);
        addCore(row.core, runChild(core));
        // Each run appends one sample, so back() is the time of this round.
        printRep(name, rep, reps, {{"cp", row.base.wall.back()}, {"core", row.core.wall.back()}});
    }
    // Leaves no DST behind, so the next case, which uses the same path, starts from nothing.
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
    // The core needs no sync step, since it ends with a flush of its own; cp gets one, so that
    // both sides pay for writing the data out.
    const Steps base = againstCore ? Steps{{self, "run-core", "copy", source.native(), dest.native()}}
                                   : thenSync({"cp", "-a", source.native(), dest.native()}, dest);
    const std::vector<std::string> window{self, "run-window", "copy", source.native(), dest.native()};

    Samples warmUp;
    runWindowBaseline(row, base, dest, warmUp);
    // Checked right away, because runWindowCopy clears the same DST before it starts.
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
    // A move uses up its source, so the tools work on move-src and the original tree stays
    // available for the next run.
    const fs::path moveSource = work / "move-src";
    const fs::path dest = work / "move-dst";
    Row mv{name, kMvBaseline, {}, {}, shape};
    Row floor{name, "rename(2) + sync -f", {}, {}, shape};
    Samples warmUp[3];
    // Each entry is tied to the Samples its runs go to, which is why warmUp[0] holds mv's time
    // afterwards, warmUp[1] the core's and warmUp[2] that of the renames.
    const MoveTool warmTools[] = {
        {MoveTool::Mv, "mv", warmUp[0]}, {MoveTool::Core, "core", warmUp[1]}, {MoveTool::Rename, "rename", warmUp[2]}};
    // The shape is handed over in this round only; the timed rounds below pass null in its place.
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
    // The core is timed once per round and serves both rows. The copy has to wait until the loop
    // is done, or the second row would lack its samples.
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

// Two limits of different kinds: the gap must stay below 100 ms, so exactly 100 fails, while a run
// ratio of exactly 1.10 passes. A row against cp has no ratio goal and prints the factor alone.
void printWindowGoals(const std::vector<WindowRow>& rows)
{
    std::printf("  goals:\n");
    for (const WindowRow& row : rows) {
        const double gap = maxOf(row.window.gapMs);
        std::printf("  %-26s input gap %.1f ms, under 100 ms: %s", row.name.c_str(), gap, verdict(gap < 100));
        if (row.againstCore) {
            // Both times are taken inside the process, so the window's start-up and exit do not
            // count against it; the ratio column of the table, from fork to reap, does include
            // them.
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
        // cp reports no time of its own run, so its row has nothing to divide by and shows "-".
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

// Spreads the median over the files, which makes trees of different sizes comparable: 2 s for
// 10,000 files is 200 us each.
void printPerFile(const std::vector<Row>& rows)
{
    std::printf("\nPer file (median wall / files)\n%-26s %-20s %9s %9s %11s\n", "case", "compared with",
                "base us", "core us", "core MB/s");
    for (const Row& row : rows) {
        const double files = static_cast<double>(row.shape.files);
        const double core = median(row.core.wall);
        std::printf("%-26s %-20s %9.2f %9.2f", row.name.c_str(), row.baseline.c_str(),
                    median(row.base.wall) / files * 1e6, core / files * 1e6);
        // The rate is given for the copies only; the move rows rename files, so dividing their
        // bytes by the time would say nothing about throughput.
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
        // Compares with the row just before, so rows that share core runs must stay next to each
        // other in the vector, as timeMove returns them.
        if (row.name == previous)
            continue;  // the move's rows share one set of core runs
        previous = row.name;
        const double countMs = median(row.core.countMs);
        // Wall time is in seconds and the count in milliseconds, hence the 1000: 30 ms of a 1.2 s
        // run is 30 / 1200, or 2.5 %. Exactly 5 % already reads as OVER.
        const double share = countMs / (median(row.core.wall) * 1000) * 100;
        std::printf("  %-26s %9.2f ms  %5.2f %% of the core's time  (%s 5 %%)\n", row.name.c_str(), countMs,
                    share, share < 5 ? "under" : "OVER");
    }
}

} // namespace

// Removes trees.largeSource on the way, so nothing that runs afterwards may use the large tree;
// the small one is still there at the end.
void runClassic(const fs::path& dir, const Trees& trees, double scale, int smallReps, int largeReps)
{
    // Never below one byte, however small the scale. At scale 0.25 the file has 512 MiB and the
    // case is named "copy 1 x 512 MB".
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
    // Yields two rows with one name, mv first and the rename walk second, and both go into the
    // same tables as the copies.
    for (Row& row : timeMove("move " + std::to_string(trees.small.files) + " small", trees.smallSource, dir,
                             smallReps, trees.small))
        rows.push_back(std::move(row));

    // Built only now, so that the move runs with the page cache it had before.
    std::printf("building the single large file ...\n");
    // Building the file takes a while, and buffered output would leave the message unseen until
    // after it.
    std::fflush(stdout);
    const TreeShape huge = makeLargeFileTree(dir / "huge-src", 1, hugeBytes, kHugeSeed);
    ::sync();
    // The single file is measured only through the window and against cp, so it appears in the
    // window's table and not in the core's.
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

} // namespace vantro::bench
