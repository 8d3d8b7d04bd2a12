/*
 * Measures how fast vantro and rsync bring an existing copy up to date after small changes to its
 * source. runMirrorRow makes a source of its own and one OUT per tool; changeSource then alters
 * the chosen files once per round, and runMirror lets both tools catch up with that same change.
 * An OUT carries over from round to round, so a tool starts from its own last result, and
 * runMirror throws if that result is not equal to the source. printMirror turns the samples of the
 * timed rounds into medians.
 */
#include "bench_mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantro::bench {
namespace {

constexpr std::size_t kChangedEvery = 100;  // 1 % of the files change before each run
constexpr double kMirrorGoal = 1.0;         // vantro at most as slow as rsync

struct MirrorTool {
    std::string name;
    // The tool's own mirror; with a shared one, the second tool of a round would find nothing left
    // to do.
    fs::path out;
    Steps steps;
    ChildSetup setup = shellSetup();
    Samples samples{};
};

struct MirrorCase {
    fs::path source;
    std::vector<fs::path> chosen;  // every hundredth file, the same ones each round
    // Counts the calls of changeSource, the warm-up included, so the first timed run works on
    // round 1.
    int round = 0;
};

std::vector<fs::path> everyHundredthFile(const fs::path& source)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // Directory iteration promises no order, so the sort is what makes the choice repeatable. Of
    // 250 files those at 0, 100 and 200 are taken: the share is rounded up, and even a tree of one
    // file gives one.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> chosen;
    for (std::size_t i = 0; i < files.size(); i += kChangedEvery)
        chosen.push_back(files[i]);
    return chosen;
}

void rewriteSameSize(const fs::path& path, char fill, std::time_t mtime)
{
    // The size has to be read before the stream is opened, since trunc empties the file.
    const std::string bytes(fs::file_size(path), fill);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
        throw std::runtime_error("cannot rewrite " + path.native());
    // Closed before the time is set, so that no later write of the stream can move the mtime
    // again.
    file.close();
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A quarter each: new bytes of the same size with the time set back, a new
// mode, a new extended attribute, and a file removed (or back where the
// last round removed it), so that a mirror has to replace, update, and
// remove or copy. Flushed, untimed.
void changeSource(MirrorCase& c)
{
    const int round = c.round++;
    for (std::size_t i = 0; i < c.chosen.size(); ++i) {
        const fs::path& path = c.chosen[i];
        // The kind of change moves on by one each round. The file at index 3 is removed in round 0
        // and comes to case 3 again in round 4, where it is written anew; in the rounds between,
        // the other cases find it missing and pass over it.
        switch ((i + static_cast<std::size_t>(round)) % 4) {
        case 0:
            // rsync's quick check compares size and mtime, and the size stays the same, so the
            // time is what gives the change away. It lies a day further back each round: round 2
            // sets 1'500'000'000 - 172'800 = 1'499'827'200 and fills with the letter c.
            if (fs::exists(path))
                rewriteSameSize(path, static_cast<char>('a' + round % 26), 1'500'000'000 - round * 86'400);
            break;
        case 1:
            if (fs::exists(path))
                ::chmod(path.c_str(), round % 2 ? 0600 : 0644);
            break;
        case 2: {
            const std::string value = std::to_string(round);
            if (fs::exists(path))
                ::setxattr(path.c_str(), "user.round", value.data(), value.size(), 0);
            break;
        }
        case 3:
            if (fs::exists(path))
                fs::remove(path);
            else
                std::ofstream(path) << "back in round " << round << "\n";
            break;
        }
    }
    ::sync();
}

// The order matters: printMirror takes tools[1], rsync, as the base of its ratios. It knows the
// vantro row by the start of its name, so a renamed tool would lose its goal and verdict.
std::vector<MirrorTool> mirrorTools(const fs::path& work, const fs::path& source)
{
    const fs::path vantroOut = work / "vantro-mirror";
    const fs::path rsyncOut = work / "rsync-mirror";
    std::vector<std::string> vantro = commandLineArgv(source, vantroOut);
    vantro.insert(vantro.end(), {"--existing", "changed", "--delete"});
    ChildSetup noDisplay = shellSetup();
    noDisplay.unset = support::kDisplayVariables;
    return {
        {"vantro changed --delete", vantroOut, {vantro}, noDisplay},
        {"rsync -aAXH --delete + sync", rsyncOut,
         thenSync({"rsync", "-aAXH", "--delete", source.native() + "/", rsyncOut.native() + "/"}, rsyncOut)},
    };
}

// One run after a round of changes; OUT compared with SRC by rsync
// afterwards, untimed.
double runMirror(MirrorTool& tool, const MirrorCase& c, bool timed)
{
    const ChildResult result = runInTurn(tool.steps, tool.setup);
    Samples untimed;
    // Warm-up results go into a Samples that is dropped on return, so only timed rounds reach the
    // medians.
    addBaseline(timed ? tool.samples : untimed, result, tool.name);
    const ChildResult check = runChild(
        {"rsync", "-aAXHn", "-i", "--delete", c.source.native() + "/", tool.out.native() + "/"});
    // With -n rsync writes nothing, and -i prints a line for each difference, files that only OUT
    // has included because of --delete. Exit code 0 with no output therefore means the mirror is
    // complete. The message carries at most the first 2000 bytes of that list.
    if (check.exitCode() != 0 || !check.out.empty())
        throw std::runtime_error(tool.name + " left OUT unlike SRC:\n" + check.out.substr(0, 2000));
    return result.wallSeconds;
}

void printMirror(const std::vector<MirrorTool>& tools, const MirrorCase& c, std::int64_t files)
{
    std::printf("\nMirror: OUT brought up to date with %lld small files, %zu of them changed since the last run\n"
                "%-30s %9s %11s %-10s %-7s %9s\n",
                static_cast<long long>(files), c.chosen.size(), "tool", "s", "/ rsync", "goal", "verdict",
                "peak MB");
    const double rsync = median(tools[1].samples.wall);
    for (const MirrorTool& tool : tools) {
        const double seconds = median(tool.samples.wall);
        const bool isVantro = tool.name.starts_with("vantro");
        char goal[16] = "-";
        if (isVantro)
            std::snprintf(goal, sizeof goal, "<= %.2f x", kMirrorGoal);
        std::printf("%-30s %9.3f %9.2f x %-10s %-7s %9.1f\n", tool.name.c_str(), seconds, seconds / rsync, goal,
                    isVantro ? verdict(seconds / rsync <= kMirrorGoal) : "-", maxOf(tool.samples.peakMb));
    }
    std::printf("  s: median wall time, fork to reap. vantro --in SRC --out OUT --quiet --existing changed\n"
                "  --delete (it flushes its copies itself; its removals come after) against rsync -aAXH\n"
                "  --delete SRC/ OUT/ + sync -f OUT. Each OUT made by cp -a beforehand. Before each run,\n"
                "  untimed: of every hundredth file a quarter rewritten (same size, time set back), a\n"
                "  quarter given a new mode, a quarter a new extended attribute, a quarter removed or\n"
                "  brought back; sync. After each run rsync -aAXHn -i --delete finds nothing to do.\n");
}

} // namespace

void runMirrorRow(const fs::path& work, const Trees& trees, int reps)
{
    MirrorCase c{work / "mirror-src", {}, 0};
    // changeSource rewrites and removes files, so it gets a copy to work on and the tree in trees
    // stays as it was.
    runChecked({"cp", "-a", trees.smallSource.native(), c.source.native()});
    // Listed once, before the first change: later rounds remove files, and a fresh list would put
    // other files at every hundredth place.
    c.chosen = everyHundredthFile(c.source);
    std::vector<MirrorTool> tools = mirrorTools(work, c.source);
    for (const MirrorTool& tool : tools)
        runChecked({"cp", "-a", c.source.native(), tool.out.native()});
    ::sync();

    const std::string label = "mirror";
    std::printf("%s:\n  warm-up, untimed:", label.c_str());
    changeSource(c);
    for (MirrorTool& tool : tools)
        std::printf("  %s %.3f s", tool.name.c_str(), runMirror(tool, c, false));
    std::printf("\n");
    for (int rep = 0; rep < reps; ++rep) {
        changeSource(c);
        std::vector<std::pair<std::string, double>> times;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            // Even reps start with vantro, odd ones with rsync, so that caches warmed by the first
            // run do not favour the same tool each time.
            MirrorTool& tool = tools[rep % 2 ? tools.size() - 1 - i : i];
            times.emplace_back(tool.name, runMirror(tool, c, true));
        }
        printRep(label, rep, reps, times);
    }
    printMirror(tools, c, trees.small.files);
    for (const MirrorTool& tool : tools)
        fs::remove_all(tool.out);
    fs::remove_all(c.source);
}

} // namespace vantro::bench
