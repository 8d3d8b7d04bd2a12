/*
 * Runs the tools under test as child processes and turns their results into samples, or into an
 * exception that ends the measurement. A case typically prepares its folders, starts a child
 * through runChild or runInTurn, and hands the result to addBaseline, addCore or addWindow, which
 * check it before they record anything. What the core and the window time themselves comes back as
 * key=value text, read by field. The signal handler shares two variables with stopIfInterrupted,
 * which the recording functions reach before they judge an exit code.
 */
#include "bench_runs.h"

#include "bench_machine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantro::bench {

namespace {

constexpr std::uint64_t kStopFileSeed = 0x5EED0007;
constexpr double kStopFileOverLimit = 1.5;

// A day: far beyond any run, so that only a hung child meets it.
constexpr std::chrono::hours kChildLimit{24};

// Of this type because a signal handler may write it while ordinary code is reading it.
volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gSender = 0;

void onInterrupt(int signal, siginfo_t* info, void*)
{
    // The sender is stored before the signal, as stopIfInterrupted takes a nonzero gSignal to mean
    // that both are set.
    gSender = info ? info->si_pid : 0;
    gSignal = signal;
}

// For error messages only: the arguments are joined without quoting, and a long line is cut after
// 200 characters.
std::string commandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    return line.size() > 200 ? line.substr(0, 200) + " ..." : line;
}

// Stops the measurement when one of our children failed, with its count of
// failures where it got as far as printing it.
void requireSuccess(const ChildResult& result, const std::string& who, bool failuresAllowed = false)
{
    // Comes first because Ctrl-C in a terminal reaches the child too; its exit would otherwise be
    // reported as a failed run instead of an interruption.
    stopIfInterrupted();
    // Exit code 3 passes only where the caller tolerates failures of single files; other nonzero
    // codes end the measurement either way.
    if (result.exitCode() == 0 || (failuresAllowed && result.exitCode() == 3))
        return;
    const std::string failures = result.out.empty()
        ? std::string("?") : std::to_string(static_cast<long>(field(result.out, "failures")));
    throw std::runtime_error(who + " run failed (exit " + std::to_string(result.exitCode()) + ", " + failures +
                             " failures); measurement aborted");
}

} // namespace

ChildSetup shellSetup()
{
    return {.unset = {}, .input = support::ChildInput::Ours, .errors = support::ChildErrors::Ours};
}

ChildResult runChild(const std::vector<std::string>& argv, const ChildSetup& setup)
{
    // argv must not be empty: its first element names the program and the rest become its
    // arguments.
    support::Child child(argv.at(0), {argv.begin() + 1, argv.end()}, setup);
    return child.finish(kChildLimit);
}

ChildResult runInTurn(const Steps& steps, const ChildSetup& setup)
{
    // Starts out as a success, so an empty list of steps counts as one.
    ChildResult all{.exited = true, .status = 0};
    for (const auto& argv : steps) {
        const ChildResult one = runChild(argv, setup);
        // The exit state is overwritten by each step, so it ends up as that of the last one run,
        // which is the failing one if any failed. Steps of 2.0 s and 0.5 s with peaks of 10 and 3
        // MB give 2.5 s and 10 MB.
        all.exited = one.exited;
        all.status = one.status;
        all.signal = one.signal;
        all.out += one.out;
        all.wallSeconds += one.wallSeconds;
        all.peakMb = std::max(all.peakMb, one.peakMb);
        if (one.exitCode() != 0)
            break;
    }
    return all;
}

void runChecked(const std::vector<std::string>& argv)
{
    const ChildResult result = runChild(argv);
    if (result.exitCode() != 0)
        throw std::runtime_error("failed (" + std::to_string(result.exitCode()) + "): " + commandLine(argv));
}

void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_sigaction = onInterrupt;
    // Needed for the handler to be given the siginfo_t that names the sender. Children are not
    // affected: exec puts caught signals back to their default action.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void stopIfInterrupted()
{
    // Thrown from ordinary code rather than from the handler, so that the stack unwinds and
    // destructors run.
    if (gSignal != 0)
        throw std::runtime_error(std::string("interrupted by ") + strsignal(gSignal) + " from pid " +
                                 std::to_string(gSender));
}

std::unique_ptr<support::LoopImage> mountOtherFilesystem(const fs::path& dir, const Trees& trees, std::string& why)
{
    constexpr std::uint64_t blockBytes = 4096;
    const std::uint64_t entries = static_cast<std::uint64_t>(trees.small.files + trees.smallFolders);
    // A file's last block may be only partly filled, so one extra block per entry covers the
    // rounding. With 1,000 entries and 10,000,000 bytes this is 2 x 14,096,000 plus 256 MiB, or
    // 296,627,456 bytes.
    const std::uint64_t imageBytes =
        2 * (static_cast<std::uint64_t>(trees.small.bytes) + entries * blockBytes) + (std::uint64_t{256} << 20);
    auto image = std::make_unique<support::LoopImage>(dir, "other", imageBytes, entries + 4096);
    if (!image->mounted()) {
        // Copied out before the return destroys the image that holds it.
        why = image->why();
        return nullptr;
    }
    return image;
}

Steps thenSync(std::vector<std::string> argv, const fs::path& dest)
{
    return {std::move(argv), {"sync", "-f", dest.native()}};
}

// Goes up two levels from the binary: build/bench/vantro_bench leads to build/vantro.
fs::path programPath() { return selfPath().parent_path().parent_path() / "vantro"; }

std::vector<std::string> commandLineArgv(const fs::path& source, const fs::path& dest)
{
    return {programPath().native(), "--in", source.native(), "--out", dest.native(), "--quiet"};
}

ChildSetup xcbSetup(const std::string& display)
{
    ChildSetup setup = shellSetup();
    setup.env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display};
    return setup;
}

Snapshot snapshotOf(const fs::path& tree, const fs::path& root)
{
    // Lies beside root, not in it, so that it is neither in the way of cp nor part of the copied
    // tree.
    const fs::path errors = root.native() + ".errors";
    std::printf("copying %s into the benchmark's folder ...\n", tree.c_str());
    std::fflush(stdout);
    ChildSetup logged = shellSetup();
    logged.errors = support::ChildErrors::Log;
    logged.errorLog = errors;
    // A failing cp does not throw here: files it could not read are expected in a system folder,
    // and show up as the exit code and error lines printed below.
    const int copied = runChild({"cp", "-a", tree.native(), root.native()}, logged).exitCode();
    Snapshot snapshot{root, {}, 0};
    std::ifstream log(errors);
    for (std::string line; std::getline(log, line);)
        ++snapshot.unreadable;
    fs::remove(errors);
    ::sync();
    // Measured on the copy, so files that cp had to leave out are not expected of later runs.
    snapshot.shape = measureTree(root);
    std::printf("  %lld files, %.1f MB; cp exit %d, %d line(s) of errors\n",
                static_cast<long long>(snapshot.shape.files), static_cast<double>(snapshot.shape.bytes) / (1 << 20),
                copied, snapshot.unreadable);
    return snapshot;
}

StopFile makeStopFile(const fs::path& source, std::int64_t chosenBytes)
{
    StopFile file;
    if (chosenBytes > 0) {
        file.rule = "--huge-bytes";
        file.bytes = chosenBytes;
    } else {
        const std::int64_t limit = dirtyLimitBytes(file.rule);
        // The two shifts round down to a whole MiB: a limit of 1,000,000,000 bytes gives
        // 1,500,000,000 and then 1,430 MiB, or 1,499,463,680 bytes.
        file.bytes = static_cast<std::int64_t>(static_cast<double>(limit) * kStopFileOverLimit) >> 20 << 20;
    }
    const double mb = static_cast<double>(file.bytes) / (1 << 20);
    // Room for the file, one copy of it and 256 MiB to spare: a file of 1,000 MiB needs 2,256 MiB.
    const std::int64_t room = 2 * file.bytes + (std::int64_t{256} << 20);
    const std::int64_t free = freeBytes(source.parent_path());
    if (free < room) {
        char why[160];
        std::snprintf(why, sizeof why, "the disk has %.0f MB free, the file and its copy need %.0f MB",
                      static_cast<double>(free) / (1 << 20), static_cast<double>(room) / (1 << 20));
        // The result still carries the planned size and its rule, so a caller has to look at why
        // to learn that there is no file.
        file.why = why;
        return file;
    }
    std::printf("building the file for the stops, %.0f MB (%s) ...\n", mb, file.rule.c_str());
    std::fflush(stdout);
    file.shape = makeLargeFileTree(source, 1, file.bytes, kStopFileSeed);
    ::sync();
    return file;
}

std::vector<std::string> mvCommand(const fs::path& moveSource, const fs::path& dest)
{
    std::vector<std::string> argv{"mv", "-t", dest.native()};
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(moveSource))
        entries.push_back(entry.path().native());
    // Directory order is unspecified; sorting gives each run the same command. The names carry
    // moveSource's path in front.
    std::sort(entries.begin(), entries.end());
    argv.insert(argv.end(), entries.begin(), entries.end());
    return argv;
}

// Hard links: a rename costs the same, a copy reads the same cached pages,
// and removing the moved tree frees no blocks, which on a disk mounted with
// discard takes longer than all the runs.
void prepareMove(const fs::path& source, const fs::path& moveSource, const fs::path& dest)
{
    // Has to be gone before cp runs, which would otherwise put source inside the existing folder
    // instead of creating it under this name. Hard links also require both to be on one
    // filesystem, and writing to a linked file would change source's as well.
    fs::remove_all(moveSource);
    fs::remove_all(dest);
    runChecked({"cp", "-al", source.native(), moveSource.native()});
    freshFolder(dest, true);
}

void runMoveTool(const MoveTool& tool, const fs::path& source, const fs::path& moveSource, const fs::path& dest,
                 const TreeShape* verifyShape, const ChildSetup& windowSetup)
{
    // Must precede the switch, as mvCommand lists what is in moveSource at that moment.
    prepareMove(source, moveSource, dest);
    const std::string self = selfPath().native();
    switch (tool.kind) {
    case MoveTool::Mv:
        addBaseline(tool.samples, runInTurn(thenSync(mvCommand(moveSource, dest), dest)), tool.name);
        break;
    case MoveTool::Core:
        // No sync step follows, unlike for mv and the rename walk, because the core's own run ends
        // only once its data is on disk.
        addCore(tool.samples, runChild({self, "run-core", "move", moveSource.native(), dest.native()}));
        break;
    case MoveTool::Window:
        addWindow(tool.samples,
                  runChild({self, "run-window", "move", moveSource.native(), dest.native()}, windowSetup));
        break;
    case MoveTool::Rename:
        addBaseline(tool.samples, runInTurn(thenSync({self, "run-rename", moveSource.native(), dest.native()}, dest)),
                    tool.name);
        break;
    }
    if (verifyShape)
        verifyTree(dest, *verifyShape, tool.name);
}

void runFullMove(const MoveTool& tool, const fs::path& source, const fs::path& moveSource, const fs::path& dest,
                 const TreeShape* verifyShape, const ChildSetup& windowSetup)
{
    runMoveTool(tool, source, moveSource, dest, verifyShape, windowSetup);
    // Counts files only, so folders left empty in the source do not fail the move.
    const std::int64_t left = measureTree(moveSource).files;
    if (left != 0)
        throw std::runtime_error(std::string(tool.name) + "'s move left " + std::to_string(left) +
                                 " files in its source");
}

// The link names the running binary whatever the working directory or argv[0], which lets the
// benchmark start itself again as a child.
fs::path selfPath() { return fs::read_symlink("/proc/self/exe"); }

// Takes a copy because it sorts. {4, 1, 3, 2} has mid 2 and gives (2 + 3) / 2 = 2.5; an empty list
// gives NAN rather than a figure that looks measured.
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

double field(const std::string& output, const std::string& key)
{
    const std::string tag = key + "=";
    std::size_t at = output.find(tag);
    // Skips matches inside longer keys: for gap_ms in "input_gap_ms=7 gap_ms=3" the first hit
    // follows an underscore, the second a space, and the result is 3.
    while (at != std::string::npos && at != 0 && output[at - 1] != ' ')
        at = output.find(tag, at + 1);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in child output: " + output);
    return std::atof(output.c_str() + at + tag.size());
}

std::string textField(const std::string& output, const std::string& key)
{
    const std::string tag = " " + key + "=";
    // The added space lets the first key match the same tag as the later ones.
    const std::string line = " " + output;
    const std::size_t at = line.find(tag);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in child output: " + output);
    const std::size_t from = at + tag.size();
    // For the last word find_first_of returns npos; the huge length that results is cut by substr
    // to what is left.
    return line.substr(from, line.find_first_of(" \n", from) - from);
}

// Never below one, so that a small scale still leaves something to run: 240 at 0.01 gives 2, 20
// gives 1.
int scaled(int count, double scale) { return std::max(1, static_cast<int>(std::lround(count * scale))); }

// The closing sync keeps the deletions from being written out during the next timed run. With
// create set, the parent folder must exist already.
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
    // Compares the number of files and their total size, not names or contents.
    if (found.files != expected.files || found.bytes != expected.bytes)
        throw std::runtime_error(who + " left " + std::to_string(found.files) + " files / " +
                                 std::to_string(found.bytes) + " bytes, expected " +
                                 std::to_string(expected.files) + " / " + std::to_string(expected.bytes));
}

std::vector<std::string> attributeDifferences(const fs::path& source, const fs::path& dest)
{
    // The n makes it a dry run, and the trailing slashes compare the two folders' contents.
    // Without --delete, entries found only in dest are not listed.
    const ChildResult result =
        runChild({"rsync", "-aAXHn", "--itemize-changes", source.native() + "/", dest.native() + "/"});
    if (result.exitCode() != 0)
        throw std::runtime_error("rsync could not compare " + dest.native() + " with its source");
    std::vector<std::string> differences;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // The top folder is itemized under the name "./".
        if (!line.ends_with(" ./"))
            differences.push_back(line);
    }
    return differences;
}

// Fills wall and peakMb only; the other lists stay empty for a baseline, and median or maxOf of
// them is NAN.
void addBaseline(Samples& samples, const ChildResult& result, const std::string& tool)
{
    stopIfInterrupted();
    if (result.exitCode() != 0)
        throw std::runtime_error(tool + " failed with exit code " + std::to_string(result.exitCode()));
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
}

void addCore(Samples& samples, const ChildResult& result)
{
    requireSuccess(result, "core");
    // The destination should be fresh, so a question means that the run did not do the work being
    // timed.
    if (field(result.out, "questions") != 0)
        throw std::runtime_error("core run met an existing destination; measurement aborted");
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
    samples.gapMs.push_back(field(result.out, "gap_ms"));
    samples.countMs.push_back(field(result.out, "count_ms"));
    // The sum of both phases: 120 ms of counting and 880 ms of transfer are recorded as 1,000.
    samples.runMs.push_back(field(result.out, "count_ms") + field(result.out, "transfer_ms"));
}

void addWindow(Samples& samples, const ChildResult& result, bool failuresAllowed)
{
    requireSuccess(result, "window", failuresAllowed);
    if (field(result.out, "shown") != 1)
        throw std::runtime_error("the window was not on screen when GO was pressed; measurement aborted");
    samples.wall.push_back(result.wallSeconds);
    samples.peakMb.push_back(result.peakMb);
    samples.gapMs.push_back(field(result.out, "input_gap_ms"));
    samples.runMs.push_back(field(result.out, "run_ms"));
    samples.countMs.push_back(field(result.out, "count_ms"));
    samples.outputs.push_back(result.out);
}

// rep counts from zero and is printed from one.
void printRep(const std::string& what, int rep, int reps,
              const std::vector<std::pair<std::string, double>>& times)
{
    std::printf("  %s rep %d/%d:", what.c_str(), rep + 1, reps);
    for (const auto& [tool, seconds] : times)
        std::printf("  %s %.3f s", tool.c_str(), seconds);
    std::printf("\n");
    std::fflush(stdout);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

} // namespace vantro::bench
