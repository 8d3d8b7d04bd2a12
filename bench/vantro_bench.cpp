// Times the transfer core against cp and mv on one filesystem, and one copy
// through the main window against the core alone and against cp.
//
//   vantro_bench [--scale F] [--reps N] [--dir D]
//
// Every timed run is a child process, the core's as much as cp's, so wall
// time and peak memory (wait4) are taken the same way for both.

#include "bench_child.h"
#include "bench_process.h"
#include "bench_tree.h"
#include "bench_window.h"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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

struct Options {
    double scale = 1.0;
    int reps = 0;  // 0: the default of each case
    fs::path dir;
};

// What one tool did over the reps of a case. runMs is timed inside the
// child: the core's count and copy, or the window's GO to its final message.
struct Samples {
    std::vector<double> wall, peakMb, gapMs, countMs, runMs;
};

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

// ---- small helpers -------------------------------------------------------

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vantro_bench [--scale F] [--reps N] [--dir D]\n"
                         "  --scale F  tree sizes times F (0.01 is a quick run), default 1\n"
                         "  --reps N   timed runs per tool and case, default 5 (large files 3)\n"
                         "  --dir D    where the trees go, default next to this binary\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* value = argv[++i];
        if (arg == "--scale")
            options.scale = std::atof(value);
        else if (arg == "--reps")
            options.reps = std::atoi(value);
        else if (arg == "--dir")
            options.dir = value;
        else
            usage();
    }
    if (!(options.scale > 0) || options.reps < 0)
        usage();
    return options;
}

fs::path selfPath() { return fs::read_symlink("/proc/self/exe"); }

// What nproc prints: the CPUs this process may run on.
int cpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

std::string filesystemType(const fs::path& dir)
{
    const ChildResult found = runChild({"findmnt", "-n", "-o", "FSTYPE", "--target", dir.native()});
    std::string type = found.output.substr(0, found.output.find('\n'));
    if (found.exitCode == 0 && !type.empty())
        return type;
    struct statfs info{};
    if (::statfs(dir.c_str(), &info) != 0)
        return "unknown";
    char magic[32];
    std::snprintf(magic, sizeof magic, "magic 0x%lx", static_cast<unsigned long>(info.f_type));
    return magic;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double maxOf(const std::vector<double>& values)
{
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// The value of "key=" in a child's key=value line.
double field(const std::string& output, const std::string& key)
{
    const std::string tag = key + "=";
    std::size_t at = output.find(tag);
    while (at != std::string::npos && at != 0 && output[at - 1] != ' ')
        at = output.find(tag, at + 1);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in child output: " + output);
    return std::atof(output.c_str() + at + tag.size());
}

int scaled(int count, double scale) { return std::max(1, static_cast<int>(std::lround(count * scale))); }

void stopIfInterrupted()
{
    if (interrupted())
        throw std::runtime_error(interruptReason());
}

// Removes what a previous run left and lets the disk settle, untimed.
void freshFolder(const fs::path& path, bool create)
{
    fs::remove_all(path);
    if (create)
        fs::create_directory(path);
    ::sync();
}

void verifyTree(const fs::path& root, const TreeShape& expected, const std::string& who)
{
    const TreeShape found = measureTree(root);
    if (found.files != expected.files || found.bytes != expected.bytes)
        throw std::runtime_error(who + " left " + std::to_string(found.files) + " files / " +
                                 std::to_string(found.bytes) + " bytes, expected " +
                                 std::to_string(expected.files) + " / " + std::to_string(expected.bytes));
}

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

void addBaseline(Samples& samples, const ChildResult& result, const std::string& tool)
{
    stopIfInterrupted();
    if (result.exitCode != 0)
        throw std::runtime_error(tool + " failed with exit code " + std::to_string(result.exitCode));
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
}

void addCore(Samples& samples, const ChildResult& result)
{
    stopIfInterrupted();
    if (result.exitCode != 0) {
        const std::string failures = result.output.empty()
            ? std::string("?") : std::to_string(static_cast<long>(field(result.output, "failures")));
        throw std::runtime_error("core run failed (exit " + std::to_string(result.exitCode) + ", " +
                                 failures + " failures); measurement aborted");
    }
    if (field(result.output, "questions") != 0)
        throw std::runtime_error("core run met an existing destination; measurement aborted");
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
    samples.gapMs.push_back(field(result.output, "gap_ms"));
    samples.countMs.push_back(field(result.output, "count_ms"));
    samples.runMs.push_back(field(result.output, "count_ms") + field(result.output, "transfer_ms"));
}

void addWindow(Samples& samples, const ChildResult& result)
{
    stopIfInterrupted();
    if (result.exitCode != 0) {
        const std::string failures = result.output.empty()
            ? std::string("?") : std::to_string(static_cast<long>(field(result.output, "failures")));
        throw std::runtime_error("window run failed (exit " + std::to_string(result.exitCode) + ", " +
                                 failures + " failures); measurement aborted");
    }
    if (field(result.output, "shown") != 1)
        throw std::runtime_error("the window was not on screen when GO was pressed; measurement aborted");
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
    samples.gapMs.push_back(field(result.output, "input_gap_ms"));
    samples.runMs.push_back(field(result.output, "run_ms"));
}

void printRep(const std::string& what, int rep, int reps,
              const std::vector<std::pair<std::string, double>>& times)
{
    std::printf("  %s rep %d/%d:", what.c_str(), rep + 1, reps);
    for (const auto& [tool, seconds] : times)
        std::printf("  %s %.3f s", tool.c_str(), seconds);
    std::printf("\n");
    std::fflush(stdout);
}

// cp -a SRC DST against the core, alternately, DST fresh before each.
Row timeCopy(const std::string& name, const fs::path& source, const fs::path& dest, int reps,
             const TreeShape& shape)
{
    Row row{name, "cp -a", {}, {}, shape};
    const std::string self = selfPath().native();
    const std::vector<std::string> cp{"cp", "-a", source.native(), dest.native()};
    const std::vector<std::string> core{self, "run-core", "copy", source.native(), dest.native()};

    // The first large write after a quiet disk pays for writeback ramping
    // up; one untimed round keeps that off whichever tool happens to go first.
    Samples warmUp;
    freshFolder(dest, false);  // cp -a creates DST itself
    addBaseline(warmUp, runChild(cp), "cp");
    verifyTree(dest, shape, "cp");
    freshFolder(dest, true);   // the core fills an existing DST
    addCore(warmUp, runChild(core));
    verifyTree(dest, shape, "the core");
    std::printf("  %s warm-up, untimed: cp %.3f s  core %.3f s\n", name.c_str(), warmUp.wall[0],
                warmUp.wall[1]);

    for (int rep = 0; rep < reps; ++rep) {
        freshFolder(dest, false);
        addBaseline(row.base, runChild(cp), "cp");
        freshFolder(dest, true);
        addCore(row.core, runChild(core));
        printRep(name, rep, reps, {{"cp", row.base.wall.back()}, {"core", row.core.wall.back()}});
    }
    freshFolder(dest, false);
    return row;
}

// The core or cp -a, into a fresh DST: cp -a creates DST itself.
void runWindowBaseline(const WindowRow& row, const std::vector<std::string>& argv, const fs::path& dest,
                       Samples& samples)
{
    freshFolder(dest, row.againstCore);
    if (row.againstCore)
        addCore(samples, runChild(argv));
    else
        addBaseline(samples, runChild(argv), "cp");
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
    WindowRow row{name, againstCore ? "core (run-core)" : "cp -a", againstCore, {}, {}};
    const std::string self = selfPath().native();
    const std::string tool = againstCore ? "core" : "cp";
    const std::vector<std::string> base = againstCore
        ? std::vector<std::string>{self, "run-core", "copy", source.native(), dest.native()}
        : std::vector<std::string>{"cp", "-a", source.native(), dest.native()};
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

// A fresh copy of the source to move from, and an empty destination root.
void prepareMove(const fs::path& source, const fs::path& moveSource, const fs::path& dest)
{
    fs::remove_all(moveSource);
    fs::remove_all(dest);
    runChecked({"cp", "-a", source.native(), moveSource.native()});
    freshFolder(dest, true);
}

// mv -t DST SRC/*: hidden names included, no shell in between.
std::vector<std::string> mvCommand(const fs::path& moveSource, const fs::path& dest)
{
    std::vector<std::string> argv{"mv", "-t", dest.native()};
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(moveSource))
        entries.push_back(entry.path().native());
    std::sort(entries.begin(), entries.end());
    argv.insert(argv.end(), entries.begin(), entries.end());
    return argv;
}

// The core's move against mv of the top-level entries and against a bare
// rename per file; each rep moves out of a fresh copy of the source.
std::vector<Row> timeMove(const std::string& name, const fs::path& source, const fs::path& work, int reps,
                          const TreeShape& shape)
{
    const fs::path moveSource = work / "move-src";
    const fs::path dest = work / "move-dst";
    const std::string self = selfPath().native();
    Row mv{name, "mv -t DST SRC/*", {}, {}, shape};
    Row floor{name, "rename(2) per file", {}, {}, shape};
    for (int rep = 0; rep < reps; ++rep) {
        prepareMove(source, moveSource, dest);
        addBaseline(mv.base, runChild(mvCommand(moveSource, dest)), "mv");
        if (rep == 0)
            verifyTree(dest, shape, "mv");

        prepareMove(source, moveSource, dest);
        addCore(mv.core, runChild({self, "run-core", "move", moveSource.native(), dest.native()}));
        if (rep == 0)
            verifyTree(dest, shape, "the core's move");

        prepareMove(source, moveSource, dest);
        addBaseline(floor.base, runChild({self, "run-rename", moveSource.native(), dest.native()}), "rename");
        if (rep == 0)
            verifyTree(dest, shape, "the rename walk");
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

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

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
            std::printf("; %.2f x the time of cp -a\n", median(row.window.wall) / median(row.base.wall));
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
        if (row.baseline == "cp -a")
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

int runBenchmark(const Options& options)
{
    installInterruptHandler();
    const fs::path base = options.dir.empty() ? selfPath().parent_path() : fs::absolute(options.dir);
    WorkDir work(base / ("bench-trees-" + std::to_string(::getpid())));
    const fs::path& dir = work.path();

    const int smallFiles = scaled(kSmallFiles, options.scale);
    const int smallFolders = scaled(kSmallFolders, options.scale);
    const auto largeBytes = std::max<std::int64_t>(
        1, std::llround(static_cast<double>(kLargeFileBytes) * options.scale));
    const auto hugeBytes = std::max<std::int64_t>(
        1, std::llround(static_cast<double>(kHugeFileBytes) * options.scale));
    const int smallReps = options.reps ? options.reps : kSmallReps;
    const int largeReps = options.reps ? options.reps : kLargeReps;

    std::printf("vantro_bench  scale %g  nproc %d  dir %s (%s)\n", options.scale, cpuCount(),
                dir.c_str(), filesystemType(dir).c_str());

    std::printf("building trees ...\n");
    std::fflush(stdout);
    const TreeShape small = makeSmallFileTree(dir / "small-src", smallFiles, smallFolders, kSmallSeed);
    const TreeShape large = makeLargeFileTree(dir / "large-src", kLargeFiles, largeBytes, kLargeSeed);
    ::sync();
    std::printf("  small: %lld files, %.1f MB in %d folders; large: %d files of %.1f MB\n",
                static_cast<long long>(small.files), static_cast<double>(small.bytes) / (1 << 20),
                smallFolders, kLargeFiles, static_cast<double>(largeBytes) / (1 << 20));

    const std::string smallName = "copy " + std::to_string(smallFiles) + " small";
    char largeName[64];
    std::snprintf(largeName, sizeof largeName, "copy %d x %.0f MB", kLargeFiles,
                  static_cast<double>(largeBytes) / (1 << 20));
    char hugeName[64];
    std::snprintf(hugeName, sizeof hugeName, "copy 1 x %.0f MB", static_cast<double>(hugeBytes) / (1 << 20));

    std::vector<Row> rows;
    std::vector<WindowRow> windowRows;
    rows.push_back(timeCopy(smallName, dir / "small-src", dir / "dst", smallReps, small));
    windowRows.push_back(timeWindow(smallName, true, dir / "small-src", dir / "dst", smallReps, small));
    rows.push_back(timeCopy(largeName, dir / "large-src", dir / "dst", largeReps, large));
    fs::remove_all(dir / "large-src");  // frees the page cache for the move
    for (Row& row : timeMove("move " + std::to_string(smallFiles) + " small", dir / "small-src", dir,
                             smallReps, small))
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
                "per-file move must do (one mkdir per folder, one rename per file).\n"
                "Every run's source is in the page cache; the destination is removed and\n"
                "sync'd before each run, untimed. Each copy case starts with one untimed\n"
                "round of both tools, which also checks that each copied every file whole.\n"
                "The window's runs: the real main window on the platform QT_QPA_PLATFORM\n"
                "names (offscreen when unset), its settings in a fresh temporary folder, SRC\n"
                "and DST typed in, copy chosen and GO pressed from the event loop; the run\n"
                "ends when the final message shows, which is answered at once.\n");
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
