/*
 * Plays through a series of nightly backups with vantro and rsync, in which unchanged files are
 * linked to the night before, and compares the time and the disk space they take.
 * runNightlySnapshots makes a source of its own and repeats runSet; a set starts with empty OUT
 * folders, then lets both tools make a snapshot each night, with some files changed in between.
 * The nights have to run in order, since a snapshot builds on the one before. Snapshots are
 * counted, checked and measured after the last night, and printNightly reduces the sets to
 * medians.
 */
#include "bench_nightly.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantro::bench {
namespace {

// More than nine nights would break the order by name in snapshotsOf, where night10 sorts before
// night2, and the notes under the table speak of five nights in words.
constexpr int kNights = 5;
constexpr std::size_t kChangedEvery = 100;  // 1% of the files change each night
constexpr int kSets = 1;                    // each set is five nights of the whole tree, for each tool

// One tool that makes a snapshot a night into out, each linked to the night before.
struct NightlyTool {
    std::string name;
    fs::path out;
    ChildSetup setup = shellSetup();
    // Indexed by night first and by set second: runSet appends one value to each night.
    std::vector<std::vector<double>> nights = std::vector<std::vector<double>>(kNights);  // seconds, per set
    std::vector<double> totalKb{};     // du -s -k of the whole set, per set
    // Overwritten by each set, so the printed line speaks of the last set only.
    std::vector<std::string> differences{};  // what its last snapshot does not keep of SRC
};

// A different hundredth of the files each night: night n takes those at
// n, n + 100, n + 200 ... in name order.
std::vector<fs::path> filesOfNight(const std::vector<fs::path>& files, int night)
{
    std::vector<fs::path> chosen;
    // With 250 files, night 2 takes those at 2, 102 and 202. A tree with no more files than the
    // night's number gives an empty list, and nothing changes that night.
    for (std::size_t i = static_cast<std::size_t>(night); i < files.size(); i += kChangedEvery)
        chosen.push_back(files[i]);
    return chosen;
}

std::vector<fs::path> filesIn(const fs::path& source)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // filesOfNight picks by position, so the list needs an order of its own; directory iteration
    // promises none.
    std::sort(files.begin(), files.end());
    return files;
}

// The day's changes, untimed: the same size, new bytes and a new mtime.
void changeFiles(const std::vector<fs::path>& changed, int round)
{
    const char fill = static_cast<char>('a' + round % 26);
    for (const fs::path& path : changed) {
        // The size is read before the open below empties the file. No time is set afterwards,
        // because the write itself gives the file its new mtime.
        const std::string bytes(fs::file_size(path), fill);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
            throw std::runtime_error("cannot rewrite " + path.native());
    }
    ::sync();
}

// Dated names go by the second: each night's run starts in a second of its own.
void waitForTheNextSecond()
{
    const auto now = std::chrono::system_clock::now();
    // Rounding up and adding 10 ms lands just inside the next second: from 12.300 s the sleep
    // lasts until 13.010 s. Two runs within one second would get the same dated name.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10));
}

std::string nightName(int night)
{
    return "night" + std::to_string(night + 1);
}

Steps rsyncNight(const fs::path& source, const fs::path& out, int night)
{
    std::vector<std::string> argv = {"rsync", "-aAXH"};
    // The first night has nothing to link to. rsync reads a relative --link-dest as seen from the
    // destination folder, so out has to be an absolute path for the night before to be found.
    if (night > 0)
        argv.push_back("--link-dest=" + (out / nightName(night - 1)).native());
    argv.push_back(source.native() + "/");
    argv.push_back((out / nightName(night)).native() + "/");
    return thenSync(argv, out / nightName(night));
}

Steps vantroNight(const fs::path& source, const fs::path& out)
{
    // The arguments are the same each night: unlike rsync, vantro is told neither the name of the
    // new snapshot nor which one to link to.
    std::vector<std::string> argv = commandLineArgv(source, out);
    argv.insert(argv.end(), {"--dated", "second", "--link-previous", "--existing", "skip"});
    return {argv};
}

// The snapshots of out that are not hidden, oldest first by name.
std::vector<fs::path> snapshotsOf(const fs::path& out)
{
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(out))
        if (!entry.path().filename().native().starts_with('.'))
            made.push_back(entry.path());
    std::sort(made.begin(), made.end());
    return made;
}

double kilobytesOf(const fs::path& folder)
{
    const ChildResult result = runChild({"du", "-s", "-k", folder.native()});
    double kilobytes = 0;
    // du prints the number first and the path after it, so reading one number is enough. Within
    // one call du counts a hard-linked file once, so measuring the whole OUT together is what
    // shows the space saved by linking; a call per snapshot would count the shared files again.
    if (result.exitCode() != 0 || !(std::istringstream(result.out) >> kilobytes))
        throw std::runtime_error("du failed on " + folder.native());
    return kilobytes;
}

double runNight(NightlyTool& tool, const fs::path& source, int night, bool isVantro)
{
    // Waiting before the child is started keeps the pause out of the measured seconds.
    if (isVantro)
        waitForTheNextSecond();
    const ChildResult result =
        runInTurn(isVantro ? vantroNight(source, tool.out) : rsyncNight(source, tool.out, night), tool.setup);
    Samples unused;
    addBaseline(unused, result, tool.name);
    return result.wallSeconds;
}

void runSet(std::vector<NightlyTool>& tools, const fs::path& source, const TreeShape& shape, int set)
{
    for (NightlyTool& tool : tools)
        freshFolder(tool.out, true);
    // Listed once per set: changeFiles adds and removes no file, so the positions hold through all
    // its nights.
    const std::vector<fs::path> files = filesIn(source);
    for (int night = 0; night < kNights; ++night) {
        // Night 0 copies the source as it stands. The round counts on over the sets, so the bytes
        // differ between them: night 1 writes b in set 0 and, as round 6, g in set 1.
        if (night > 0)
            changeFiles(filesOfNight(files, night), set * kNights + night);
        std::vector<std::pair<std::string, double>> times;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            // Even nights start with vantro, odd ones with rsync, so neither tool always profits
            // from caches the other has warmed. Position 0 is what marks vantro in the next call,
            // so it has to stay first in tools.
            const std::size_t at = night % 2 ? tools.size() - 1 - i : i;
            const double seconds = runNight(tools[at], source, night, at == 0);
            tools[at].nights[static_cast<std::size_t>(night)].push_back(seconds);
            times.emplace_back(tools[at].name, seconds);
        }
        printRep("nightly snapshots, " + nightName(night), set, kSets, times);
    }
    for (NightlyTool& tool : tools) {
        const std::vector<fs::path> made = snapshotsOf(tool.out);
        if (made.size() != kNights)
            throw std::runtime_error(tool.out.native() + " holds " + std::to_string(made.size()) + " snapshots");
        // The shape still fits after five nights, because the changes keep the number of files and
        // their sizes.
        verifyTree(made.back(), shape, tool.name);
        tool.differences = attributeDifferences(source, made.back());
        tool.totalKb.push_back(kilobytesOf(tool.out));
    }
}

double totalSeconds(const NightlyTool& tool)
{
    // The median of each night over the sets is taken first, then summed: nights of 3, 1, 2 s and
    // 1, 1, 4 s over three sets give 2 + 1 = 3 s.
    double total = 0;
    for (const std::vector<double>& night : tool.nights)
        total += median(night);
    return total;
}

void printNightly(const std::vector<NightlyTool>& tools, long long files)
{
    std::printf("\nBackup: %d nightly snapshots of %lld small files, 1%% of them changed each night\n%-30s",
                kNights, files, "tool");
    for (int night = 0; night < kNights; ++night)
        std::printf(" %8s", nightName(night).c_str());
    std::printf(" %9s %8s %10s %8s\n", "total s", "ratio", "set MB", "ratio");
    // rsync is the base of both ratios, so its own row shows 1.00 in each.
    const double rsyncSeconds = totalSeconds(tools[1]), rsyncKb = median(tools[1].totalKb);
    for (const NightlyTool& tool : tools) {
        std::printf("%-30s", tool.name.c_str());
        for (const std::vector<double>& night : tool.nights)
            std::printf(" %8.3f", median(night));
        const double kb = median(tool.totalKb);
        std::printf(" %9.3f %8.2f %10.1f %8.2f\n", totalSeconds(tool), totalSeconds(tool) / rsyncSeconds,
                    kb / 1024, kb / rsyncKb);
    }
    // A tie meets the goal. The unrounded values are compared, so a ratio printed as 1.00 can
    // still miss.
    const bool faster = totalSeconds(tools[0]) <= rsyncSeconds, smaller = median(tools[0].totalKb) <= rsyncKb;
    std::printf("  goal: no more time and no more space than rsync: time %s, space %s\n", verdict(faster),
                verdict(smaller));
    for (const NightlyTool& tool : tools)
        std::printf("  %s's last snapshot: %s\n", tool.name.c_str(),
                    tool.differences.empty() ? "as SRC" : ("differs in " + tool.differences.front()).c_str());
    std::printf("  s: wall time of each night's run, fork to reap (median over the sets); vantro --in SRC\n"
                "  --out OUT --dated second --link-previous --existing skip --quiet (it flushes itself)\n"
                "  against rsync -aAXH [--link-dest=PREV] SRC/ OUT/nightN/ + sync -f; night1 is a full copy.\n"
                "  Before each later night, untimed: a different hundredth of the files rewritten (same\n"
                "  size, new bytes and mtime), sync. set MB: du -s of the tool's whole OUT after five\n"
                "  nights (vantro's hidden .vantro included); the last snapshot is checked for every file\n"
                "  and byte, and by rsync -aAXHn.\n");
}

} // namespace

void runNightlySnapshots(const fs::path& work, const Trees& trees, int sets)
{
    const fs::path source = work / "nightly-src";
    // The nights rewrite files, so they work on a copy. It is not reset between sets: a later set
    // starts from the files as the last one left them.
    runChecked({"cp", "-a", trees.smallSource.native(), source.native()});
    ChildSetup noDisplay = shellSetup();
    noDisplay.unset = support::kDisplayVariables;
    std::vector<NightlyTool> tools = {{"vantro --link-previous", work / "nightly-vantro", noDisplay},
                                      {"rsync -aAXH --link-dest + sync", work / "nightly-rsync"}};
    // A count of 0 or less asks for the default.
    const int count = sets > 0 ? sets : kSets;
    for (int set = 0; set < count; ++set)
        runSet(tools, source, trees.small, set);
    printNightly(tools, static_cast<long long>(trees.small.files));
    for (const NightlyTool& tool : tools)
        fs::remove_all(tool.out);
    fs::remove_all(source);
}

} // namespace vantro::bench
