/*
 * Times two backup jobs as child processes: a second dated snapshot against rsync --link-dest, and
 * a re-run into a full OUT against rsync -a and cp -a -n. runBackup makes one work folder and runs
 * these rows, then the nightly, two-name and mirror rows, inside it. Each row here fills a vector
 * of tool records, runs one untimed round, then timed rounds in alternating order, and the print
 * functions read the results from the records. They find rsync by its position in the vector, so
 * the order in snapshotTools and rerunTools matters. A failed check throws and leaves runBackup
 * before its final cleanup.
 */
#include "bench_backup.h"

#include "bench_mirror.h"
#include "bench_nightly.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantro::bench {

namespace {

// Used when the caller passes no positive count. An odd count gives the median a middle run to
// stand on.
constexpr int kReps = 5;
// A step through the sorted file list, not a random choice: 10,000 files give 100 changed ones,
// 250 files give 3 (indexes 0, 100 and 200).
constexpr std::size_t kChangedEvery = 100;  // 1% of the files change between two backups
constexpr double kRerunGoal = 1.0;          // vantro at most as slow as rsync -a
// The first backup's name: a dated folder older than any run's.
const std::string kPrevious = "20200101";

// Takes argv by value, so the caller's list can serve as the base of several commands. countCalls
// uses it the other way round, with strace's own arguments first and the whole tool command
// appended.
std::vector<std::string> withOptions(std::vector<std::string> argv, const std::vector<std::string>& options)
{
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

// The shell setup with the display variables unset as well. The vantro commands here run with it,
// while rsync and cp keep the plain shellSetup().
ChildSetup noDisplay()
{
    ChildSetup setup = shellSetup();
    setup.unset = support::kDisplayVariables;
    return setup;
}

// ---- a second dated snapshot ---------------------------------------------

// One tool that makes snapshots, each into a new folder of out.
struct SnapshotTool {
    std::string name;
    // Each tool needs a folder of its own, since newSnapshot and removeNewSnapshots treat whatever
    // lies beside kPrevious as this tool's work.
    fs::path out;
    Steps first, second;  // the full first backup, then the one linked to it
    // The default lets snapshotTools leave the setup out for rsync, and the empty defaults below
    // do the same for the results.
    ChildSetup setup = shellSetup();
    Samples samples{};
    // One entry per timed run, in step with samples; the warm-up adds nothing here.
    std::vector<double> newKb{}, linked{};  // the new snapshot's own blocks (du), its files that are links
    std::vector<std::string> differences{}; // what its warm-up snapshot did not keep of SRC
};

// Shared by the tools of the row: both back up the same source, and round counts the rewrites of
// both together, so each run of either tool meets bytes the run before it did not.
struct SnapshotCase {
    fs::path source;
    TreeShape shape;
    // Chosen once, before the first backup, so that each run has the same number of files to copy
    // and to link.
    std::vector<fs::path> changed;  // rewritten before each run
    int round = 0;
};

// Every hundredth file of the tree in name order, the same ones each run.
std::vector<fs::path> filesToChange(const fs::path& source)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    // A directory iterator promises no order, so without the sort the choice would depend on the
    // filesystem.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> chosen;
    for (std::size_t i = 0; i < files.size(); i += kChangedEvery)
        chosen.push_back(files[i]);
    return chosen;
}

// New bytes of the same size and a new mtime, so that only the time tells
// the two backups' copies apart; flushed, untimed.
void changeFiles(SnapshotCase& c)
{
    // One letter per round: round 0 writes 'a', round 25 'z', round 26 'a' again. Neighbouring
    // rounds always differ, so a file left over from the previous run cannot pass for the current
    // one.
    const char fill = static_cast<char>('a' + c.round++ % 26);
    for (const fs::path& path : c.changed) {
        // The size must be read before the stream below opens the file, as trunc sets it to zero.
        const std::string bytes(fs::file_size(path), fill);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // The flush belongs to the test: a small write may only fill the stream's buffer, and an
        // error in the destructor would go unseen.
        if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
            throw std::runtime_error("cannot rewrite " + path.native());
    }
    ::sync();
}

// The one folder of out beside the first backup; vantro's hidden folder of
// its own (.vantro) is none.
fs::path newSnapshot(const fs::path& out)
{
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(out)) {
        // Hidden names are passed over here but not in removeNewSnapshots, which clears them
        // together with the old snapshot.
        if (entry.path().filename() != kPrevious && !entry.path().filename().native().starts_with('.'))
            made.push_back(entry.path());
    }
    // Zero means the tool made no folder; two or more mean an older snapshot was left behind, and
    // the checks that follow could look at the wrong one.
    if (made.size() != 1)
        throw std::runtime_error(out.native() + " holds " + std::to_string(made.size()) +
                                 " new snapshots, expected one");
    return made.front();
}

// Empties out down to the first backup, which has to survive all runs because each second backup
// links to it.
void removeNewSnapshots(const fs::path& out)
{
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().filename() != kPrevious)
            fs::remove_all(entry.path());
    }
}

// What the new snapshot holds that the previous does not: du counts a
// block with several names once, under the first argument that has it.
double newKilobytes(const fs::path& previous, const fs::path& made)
{
    // The order of the two folders decides the result: previous comes first and takes the shared
    // blocks, so made's line holds only what is new. With made first, its line would show the full
    // size of the snapshot.
    const ChildResult result = runChild({"du", "-s", "-k", previous.native(), made.native()});
    if (result.exitCode() != 0)
        throw std::runtime_error("du failed on " + made.native());
    std::istringstream lines(result.out);
    double kilobytes = 0;
    // Each line is a number, a tab and a path. std::ws eats the tab and getline takes the rest, so
    // a path with spaces stays whole. For "4100 PREV" and "52 NEW" the first line is passed over
    // and 52 is returned.
    for (std::string path; lines >> kilobytes && std::getline(lines >> std::ws, path);) {
        if (path == made.native())
            return kilobytes;
    }
    throw std::runtime_error("du did not list " + made.native());
}

// Counts names, not inodes: a file counts when at least one other name for it exists anywhere. The
// count is a double so that it can go through median() like the times.
double linkedFiles(const fs::path& root)
{
    double linked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.hard_link_count() > 1)
            ++linked;
    }
    return linked;
}

// Runs the full backup and renames its folder to kPrevious, which gives both tools the same known
// name for the snapshot to link to. It has to run before changeFiles touches SRC, so that the
// first backup holds the original files.
void makeFirstBackup(SnapshotTool& tool, const SnapshotCase& c)
{
    freshFolder(tool.out, true);
    // Collected and dropped: the call still takes the result and the tool's name, but no time
    // reaches the tool's samples.
    Samples untimed;
    addBaseline(untimed, runInTurn(tool.first, tool.setup), tool.name + "'s first backup");
    fs::rename(newSnapshot(tool.out), tool.out / kPrevious);
    verifyTree(tool.out / kPrevious, c.shape, tool.name + "'s first backup");
}

// The previous run's snapshot removed and 1% of SRC changed, untimed; then
// the second backup, checked for every file. Returns its wall time.
double runSecondBackup(SnapshotTool& tool, SnapshotCase& c, bool timed)
{
    // The old snapshot goes first, as newSnapshot accepts a single new folder and rsync writes to
    // the same name, "new", each time.
    removeNewSnapshots(tool.out);
    changeFiles(c);
    const ChildResult result = runInTurn(tool.second, tool.setup);
    Samples untimed;
    addBaseline(timed ? tool.samples : untimed, result, tool.name);
    // From here on the clock has stopped: the wall time was taken with the child's result, so
    // finding, checking and measuring the snapshot cost the tool nothing.
    const fs::path made = newSnapshot(tool.out);
    verifyTree(made, c.shape, tool.name);
    if (timed) {
        tool.newKb.push_back(newKilobytes(tool.out / kPrevious, made));
        tool.linked.push_back(linkedFiles(made));
    } else {
        // The full attribute comparison is made on the warm-up's snapshot alone; the timed runs
        // have verifyTree and the two measures above.
        tool.differences = attributeDifferences(c.source, made);
    }
    return result.wallSeconds;
}

// The order counts: printSnapshots takes the tool at index 1 as the base of its ratios.
std::vector<SnapshotTool> snapshotTools(const fs::path& work, const fs::path& source)
{
    const fs::path vantroOut = work / "vantro-out";
    // One command serves as first and second backup. The first run finds no earlier snapshot in
    // the folder, the second finds the one renamed to kPrevious.
    const std::vector<std::string> vantro = withOptions(
        commandLineArgv(source, vantroOut), {"--dated", "second", "--link-previous", "--existing", "skip"});
    const fs::path rsyncOut = work / "rsync-out";
    // The trailing slash makes rsync copy what is in the folder, not the folder itself, so the
    // snapshot's root matches SRC's root.
    const std::string from = source.native() + "/";
    const std::string into = (rsyncOut / "new").native() + "/";
    const std::string linkDest = "--link-dest=" + (rsyncOut / kPrevious).native();
    return {
        {"vantro --link-previous", vantroOut, {vantro}, {vantro}, noDisplay()},
        {"rsync --link-dest + sync -f", rsyncOut, {{"rsync", "-a", from, into}},
         thenSync({"rsync", "-a", linkDest, from, into}, rsyncOut / "new")},
    };
}

void printSnapshots(const std::vector<SnapshotTool>& tools, const SnapshotCase& c)
{
    std::printf("\nBackup: a second dated snapshot of %lld small files, %zu of them changed since the first\n"
                "%-30s %9s %8s %9s %13s %9s\n",
                static_cast<long long>(c.shape.files), c.changed.size(), "tool", "s", "ratio", "new MB",
                "linked files", "peak MB");
    // Index 1 is rsync, so its own row shows 1.00, and a tool that takes 0.6 s against rsync's 0.8
    // s shows 0.75.
    const double rsync = median(tools[1].samples.wall);
    for (const SnapshotTool& tool : tools) {
        const double seconds = median(tool.samples.wall);
        std::printf("%-30s %9.3f %8.2f %9.1f %13.0f %9.1f\n", tool.name.c_str(), seconds, seconds / rsync,
                    median(tool.newKb) / 1024, median(tool.linked), maxOf(tool.samples.peakMb));
    }
    for (const SnapshotTool& tool : tools) {
        if (tool.differences.empty())
            std::printf("  %s's warm-up snapshot: as SRC\n", tool.name.c_str());
        else
            std::printf("  %s's warm-up snapshot differs from SRC in %zu entries, e.g. %s\n", tool.name.c_str(),
                        tool.differences.size(), tool.differences.front().c_str());
    }
    std::printf("  s: median wall time, fork to reap; ratio: / rsync. vantro --in SRC --out OUT --dated\n"
                "  second --link-previous --existing skip --quiet (it flushes itself) against rsync -a\n"
                "  --link-dest=PREV SRC/ NEW/ + sync -f NEW; each tool's first backup, a full one of its\n"
                "  own, is OUT/%s. Before each run, untimed: the previous run's snapshot removed,\n"
                "  every hundredth file rewritten (same size, new bytes and mtime), sync. new MB: du -s\n"
                "  PREV NEW, NEW's line; linked files: NEW's files with more than one name. Each run's\n"
                "  snapshot is checked for every file and byte, the warm-up's by rsync -aAXHn.\n",
                kPrevious.c_str());
}

// Runs in a fixed order: copy SRC, choose the files, make both first backups, flush, one warm-up
// each, then the timed rounds.
void runSnapshots(const fs::path& work, const Trees& trees, int reps)
{
    SnapshotCase c{work / "src", trees.small, {}, 0};
    // The row rewrites files, so it works on a copy; trees.smallSource must stay as it is for the
    // rows that come later.
    runChecked({"cp", "-a", trees.smallSource.native(), c.source.native()});
    c.changed = filesToChange(c.source);
    std::vector<SnapshotTool> tools = snapshotTools(work, c.source);
    for (SnapshotTool& tool : tools)
        makeFirstBackup(tool, c);
    ::sync();

    const std::string label = "second snapshot";
    std::printf("%s:\n  warm-up, untimed:", label.c_str());
    for (SnapshotTool& tool : tools)
        std::printf("  %s %.3f s", tool.name.c_str(), runSecondBackup(tool, c, false));
    std::printf("\n");
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::pair<std::string, double>> times;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            // Odd rounds go through the list backwards: with two tools, round 0 runs 0 then 1 and
            // round 1 runs 1 then 0. That way neither tool always gets the state the other leaves
            // behind.
            SnapshotTool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            times.emplace_back(tool.name, runSecondBackup(tool, c, true));
        }
        printRep(label, rep, reps, times);
    }
    printSnapshots(tools, c);
    for (const SnapshotTool& tool : tools)
        fs::remove_all(tool.out);
    fs::remove_all(c.source);
}

// ---- a re-run with nothing to do -----------------------------------------

struct RerunTool {
    std::string name;
    std::vector<std::string> argv;
    ChildSetup setup = shellSetup();
    Samples samples{};
    // Stays empty when countCalls got no table, which printRerun takes as the sign to leave the
    // second table out.
    std::map<std::string, double> calls{};  // per system call, from strace -c
};

// The order counts here too: printRerun takes index 2, rsync -a, as the base. "SRC/" for rsync and
// "SRC/." for cp both mean the contents of the folder; without them the tree would land one level
// deeper in the existing OUT.
std::vector<RerunTool> rerunTools(const fs::path& source, const fs::path& out)
{
    const std::vector<std::string> vantro = commandLineArgv(source, out);
    return {
        {"vantro --existing skip", withOptions(vantro, {"--existing", "skip"}), noDisplay()},
        {"vantro --existing newer", withOptions(vantro, {"--existing", "newer"}), noDisplay()},
        {"rsync -a", {"rsync", "-a", source.native() + "/", out.native() + "/"}},
        {"cp -a -n", {"cp", "-a", "-n", source.native() + "/.", out.native() + "/"}},
    };
}

// Needs no clearing step before it: OUT already holds everything, so the same command can be
// repeated at once.
double runRerun(RerunTool& tool, bool timed)
{
    const ChildResult result = runChild(tool.argv, tool.setup);
    Samples untimed;
    addBaseline(timed ? tool.samples : untimed, result, tool.name);
    return result.wallSeconds;
}

// The calls column of strace -c's table, by name; "total" among them.
std::map<std::string, double> readCallTable(const fs::path& table)
{
    std::map<std::string, double> calls;
    std::ifstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        const std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        // Word 3 is the calls column and the last word the name, whether or not the errors column
        // is filled: "42.10 0.001 2 500 openat" gives openat = 500. The heading and the dashed
        // lines have no digit there and are skipped.
        if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[3][0])))
            calls[words.back()] = std::atof(words[3].c_str());
    }
    return calls;
}

// One untimed run under strace -c -f; nothing when strace is missing or fails.
std::map<std::string, double> countCalls(const RerunTool& tool, const fs::path& table)
{
    // The "--" ends strace's own options, so that those of the tool go to the tool; -f also counts
    // its threads and child processes.
    const ChildResult result = runChild(withOptions({"strace", "-c", "-f", "-o", table.native(), "--"}, tool.argv),
                                        tool.setup);
    std::map<std::string, double> calls;
    if (result.exitCode() == 0)
        calls = readCallTable(table);
    fs::remove(table);
    return calls;
}

// Strace lists only calls that were made, so a missing name means zero.
double callsOf(const RerunTool& tool, const char* name)
{
    const auto found = tool.calls.find(name);
    return found == tool.calls.end() ? 0 : found->second;
}

void printRerun(const std::vector<RerunTool>& tools, const Trees& trees)
{
    std::printf("\nRe-run with nothing to do: the small tree (%lld files) already in OUT, the page cache warm\n"
                "%-26s %9s %11s %-10s %-7s %9s\n",
                static_cast<long long>(trees.small.files), "tool", "s", "/ rsync -a", "goal", "verdict", "peak MB");
    const double rsync = median(tools[2].samples.wall);
    for (const RerunTool& tool : tools) {
        const double seconds = median(tool.samples.wall);
        const bool isVantro = tool.name.starts_with("vantro");
        char goal[16] = "-";
        // Only the vantro rows carry a goal; the others print "-". The limit itself passes, so a
        // ratio of exactly 1.00 meets it.
        if (isVantro)
            std::snprintf(goal, sizeof goal, "<= %.2f x", kRerunGoal);
        std::printf("%-26s %9.3f %9.2f x %-10s %-7s %9.1f\n", tool.name.c_str(), seconds, seconds / rsync, goal,
                    isVantro ? verdict(seconds / rsync <= kRerunGoal) : "-", maxOf(tool.samples.peakMb));
    }
    std::printf("  s: median wall time, fork to reap; no sync after any, as none writes. vantro --in SRC\n"
                "  --out OUT --quiet with --existing skip and newer, rsync -a SRC/ OUT/, cp -a -n SRC/. OUT/;\n"
                "  OUT made by cp -a beforehand, one untimed round first, the order reversed every other\n"
                "  rep, OUT compared with SRC by rsync -aAXHn at the end.\n");

    // The first tool stands for the row: an empty map there drops the whole table of calls.
    if (tools.front().calls.empty()) {
        std::printf("  system calls: not counted, strace -c -f failed or is not installed\n");
        return;
    }
    const double files = static_cast<double>(trees.small.files);
    // One more for the root folder, which is read like the others. A folder usually takes two
    // getdents64 calls, one for the entries and one that reports the end, so about 2.00 is a plain
    // single walk.
    const double folders = trees.smallFolders + 1;
    std::printf("\nSystem calls of one such re-run (strace -c -f, untimed), per file or per folder\n"
                "%-26s %12s %11s %12s %13s %10s\n", "tool", "newfstatat", "statx", "openat", "getdents64",
                "all");
    for (const RerunTool& tool : tools) {
        std::printf("%-26s %7.2f/file %6.2f/file %7.2f/file %6.2f/folder %5.1f/file\n", tool.name.c_str(),
                    callsOf(tool, "newfstatat") / files, callsOf(tool, "statx") / files,
                    callsOf(tool, "openat") / files, callsOf(tool, "getdents64") / folders,
                    callsOf(tool, "total") / files);
    }
}

void runRerunRow(const fs::path& work, const Trees& trees, int reps)
{
    const fs::path out = work / "out";
    runChecked({"cp", "-a", trees.smallSource.native(), out.native()});
    ::sync();
    std::vector<RerunTool> tools = rerunTools(trees.smallSource, out);

    const std::string label = "re-run, nothing to do";
    std::printf("%s:\n  warm-up, untimed:", label.c_str());
    for (RerunTool& tool : tools)
        std::printf("  %s %.3f s", tool.name.c_str(), runRerun(tool, false));
    std::printf("\n");
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::pair<std::string, double>> times;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            RerunTool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            times.emplace_back(tool.name, runRerun(tool, true));
        }
        printRep(label, rep, reps, times);
    }
    // Counted after the timed rounds, so that strace's slowdown touches no sample, but before the
    // comparison below, which therefore covers these runs as well.
    for (RerunTool& tool : tools)
        tool.calls = countCalls(tool, work / "strace.txt");
    const std::vector<std::string> differences = attributeDifferences(trees.smallSource, out);
    // The times only mean "nothing to do" if OUT still equals SRC, so one difference voids the row
    // before anything is printed.
    if (!differences.empty())
        throw std::runtime_error("the re-runs changed OUT: " + std::to_string(differences.size()) +
                                 " entries differ from SRC, e.g. " + differences.front());
    printRerun(tools, trees);
    fs::remove_all(out);
}

} // namespace

// Builds and removes dir/backup around all five rows. A count of zero or less becomes kReps for
// three of them; runNightlySnapshots gets the count as it came, and runTwoNameSnapshots takes
// none.
void runBackup(const fs::path& dir, const Trees& trees, int reps)
{
    const fs::path work = dir / "backup";
    freshFolder(work, true);
    runSnapshots(work, trees, reps > 0 ? reps : kReps);
    runNightlySnapshots(work, trees, reps);
    runRerunRow(work, trees, reps > 0 ? reps : kReps);
    runTwoNameSnapshots(work);
    runMirrorRow(work, trees, reps > 0 ? reps : kReps);
    fs::remove_all(work);
    std::fflush(stdout);
}

} // namespace vantro::bench
