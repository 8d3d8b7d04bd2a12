#include "bench_shares.h"

#include "bench_runs.h"
#include "ssh_share.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantro::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kParts = 8;
constexpr double kSmallGoalOfCp = 0.5;
constexpr double kSmallGoalOfFloor = 1.25;
constexpr double kLargeGoalOfCp = 1.0;
constexpr double kStopGoalSeconds = 0.5;
constexpr int kDefaultStops = 5;

// The round trips, and how many small files each takes: a round trip of
// 40 ms makes cp take a minute for 200 files, so the far shares get fewer.
struct Latency {
    int oneWayMs;
    int smallFiles;
    int smallFolders;
};
const std::vector<Latency> kLatencies = {{0, 2000, 100}, {5, 200, 10}, {20, 100, 5}};
constexpr int kLargeFiles = 4;
constexpr std::int64_t kLargeBytes = std::int64_t{64} << 20;

// A tree of the benchmark's own on the local disk.
struct ShareTree {
    fs::path root;
    std::vector<fs::path> parts;  // the top-level names, for the eight cps
    int files = 0;
};

void writeBytes(const fs::path& path, std::int64_t bytes, unsigned seed)
{
    std::ofstream out(path, std::ios::binary);
    std::string chunk(std::min<std::int64_t>(bytes, 1 << 20), '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 131 + seed) & 0xff);
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, chunk.size())));
}

ShareTree smallTree(const fs::path& root, int files, int folders)
{
    ShareTree tree{root, {}, files};
    fs::remove_all(root);
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path name = "d" + std::to_string(folder);
        fs::create_directories(root / name);
        tree.parts.push_back(name);
        for (int file = folder; file < files; file += folders)
            writeBytes(root / name / ("f" + std::to_string(file)), 1000 + file % 7000, file);
    }
    return tree;
}

ShareTree largeTree(const fs::path& root, std::int64_t bytes)
{
    ShareTree tree{root, {}, kLargeFiles};
    fs::remove_all(root);
    fs::create_directories(root);
    for (int file = 0; file < kLargeFiles; ++file) {
        const fs::path name = "large" + std::to_string(file);
        writeBytes(root / name, bytes, file);
        tree.parts.push_back(name);
    }
    return tree;
}

// Eight cp -a at once, each over every eighth top-level name, then sync -f.
std::vector<std::string> eightCps(const ShareTree& tree, const fs::path& dest)
{
    std::string script = "cd \"$1\" || exit 1\ndst=$2\n";
    for (int part = 0; part < kParts; ++part) {
        std::string names;
        for (std::size_t i = part; i < tree.parts.size(); i += kParts)
            names += " '" + tree.parts[i].native() + "'";
        if (!names.empty())
            script += "cp -a" + names + " \"$dst\"/ &\n";
    }
    script += "wait\nsync -f \"$dst\"\n";
    return {"bash", "-c", script, "eight-cps", tree.root.native(), dest.native()};
}

// One tool of a row: what it runs into an empty (or, re-run, a full) DST.
struct ShareTool {
    std::string name;
    std::function<Steps(const fs::path& dest)> steps;
};

// sync -f on sshfs reaches no further than the client: FUSE passes no flush
// of a whole filesystem on to sshfs. What cp wrote is on the server's disk
// only after a flush there, as each of the program's copies is before it is
// named; this one costs cp no round trip.
const std::string kCpFlushedOnServer = "cp -a + server sync -f";

Steps cpFlushedOnServer(const fs::path& src, const fs::path& dest, const support::SshShare& share)
{
    Steps steps = thenSync({"cp", "-a", "-T", src.native(), dest.native()}, dest);
    steps.push_back({"sync", "-f", (share.served() / dest.lexically_relative(share.path())).native()});
    return steps;
}

std::vector<ShareTool> toolsFor(const ShareTree& tree, const support::SshShare& share, bool rerun, bool large)
{
    const fs::path& src = tree.root;
    std::string ssh = "ssh";
    for (const std::string& option : share.sshOptions())
        ssh += " " + option;
    std::vector<ShareTool> tools = {
        {"vantro", [src](const fs::path& d) { return Steps{commandLineArgv(src, d)}; }},
        {rerun ? "cp -a -n + sync -f" : kCpBaseline,
         [src, rerun](const fs::path& d) {
             std::vector<std::string> cp = {"cp", "-a", "-T", src.native(), d.native()};
             if (rerun)
                 cp.insert(cp.begin() + 2, "-n");
             return thenSync(cp, d);
         }},
        {kRsyncBaseline, [src](const fs::path& d) { return thenSync({"rsync", "-a", src.native() + "/", d.native() + "/"}, d); }},
        {"rsync -a over ssh",
         [src, ssh, &share](const fs::path& d) {
             const fs::path served = share.served() / d.lexically_relative(share.path());
             return Steps{{"rsync", "-a", "-e", ssh, src.native() + "/", "root@127.0.0.1:" + served.native() + "/"}};
         }},
    };
    if (!rerun)
        tools.push_back({"8 x cp -a + sync -f", [&tree](const fs::path& d) { return Steps{eightCps(tree, d)}; }});
    if (large)
        tools.push_back({kCpFlushedOnServer,
                         [src, &share](const fs::path& d) { return cpFlushedOnServer(src, d, share); }});
    return tools;
}

// A DST of a name the mount has never seen, so that nothing of its cache
// speaks for it; the last one removed on the server's side, where that
// costs no round trips.
fs::path freshDest(const support::SshShare& share)
{
    static int made = 0;
    std::error_code ignored;
    if (made > 0)
        fs::remove_all(share.served() / ("dst" + std::to_string(made)), ignored);
    const std::string name = "dst" + std::to_string(++made);
    fs::create_directories(share.served() / name);
    ::sync();
    return share.path() / name;
}

double timedRun(const Steps& steps)
{
    const ChildResult result = runInTurn(steps);
    if (!result.exited || result.status != 0)
        std::printf("    (exit %d)\n", result.exitCode());
    return result.wallSeconds;
}

struct RowResult {
    std::vector<std::pair<std::string, double>> seconds;
    double of(const std::string& name) const
    {
        for (const auto& [tool, s] : seconds)
            if (tool == name)
                return s;
        return 0;
    }
};

// Each tool once untimed where reps > 1 is not asked for: a first run on a
// share is timed as a user meets it.
RowResult runRow(const std::string& label, const ShareTree& tree, const support::SshShare& share, bool rerun, int reps,
                 bool large = false)
{
    RowResult row;
    for (const ShareTool& tool : toolsFor(tree, share, rerun, large)) {
        std::vector<double> samples;
        for (int rep = 0; rep < reps; ++rep) {
            const fs::path dest = freshDest(share);
            if (rerun)
                runInTurn(Steps{{"cp", "-a", "-T", tree.root.native(), dest.native()}, {"sync"}});
            samples.push_back(timedRun(tool.steps(dest)));
            stopIfInterrupted();
        }
        row.seconds.emplace_back(tool.name, median(samples));
        std::printf("  %-28s %-22s %8.2f s\n", label.c_str(), tool.name.c_str(), row.seconds.back().second);
        std::fflush(stdout);
    }
    return row;
}

// Named copies on the server's side, as the stop waits for some.
int namedFiles(const fs::path& folder)
{
    int named = 0;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::end(entry);
         entry.increment(error))
        named += entry->is_regular_file() && !entry->path().filename().native().starts_with(".");
    return named;
}

// A look at OUT while the closing processes may still remove what is in it:
// one that changed under the look says so, and is a fault until looked at
// again.
std::vector<std::string> faultsNow(const ShareTree& tree, const fs::path& served)
{
    try {
        return copyFaults(tree.root, served, 1 << 20);
    } catch (const fs::filesystem_error& error) {
        return {std::string("changing while listed: ") + error.what()};
    }
}

// What a stop left in OUT that is not a whole copy, as the server holds it,
// once the closing processes that remove its temporaries have ended.
std::vector<std::string> faultsAfterStop(const ShareTree& tree, const fs::path& served)
{
    constexpr auto kClosingLimit = 10s;
    const auto deadline = Clock::now() + kClosingLimit;
    std::vector<std::string> faults;
    while (!(faults = faultsNow(tree, served)).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return faults;
}

struct StopResult {
    double seconds = 0;
    std::vector<std::string> faults;
};

// SIGINT once `named` copies have their names, and the time until the exit.
StopResult stopOnce(const ShareTree& tree, const support::SshShare& share, int named)
{
    const fs::path dest = freshDest(share);
    const fs::path served = share.served() / dest.filename();
    support::Child child(programPath(), {"--in", tree.root.native(), "--out", dest.native(), "--quiet"});
    while (child.running() && namedFiles(served) < named)
        std::this_thread::sleep_for(5ms);
    ::kill(child.pid(), SIGINT);
    const auto signalled = Clock::now();
    child.finish(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    return {seconds, faultsAfterStop(tree, served)};
}

// The stops come once 3 copies have their names, and on to half the tree.
void timeStops(const std::string& label, const ShareTree& tree, const support::SshShare& share, int stops)
{
    std::vector<double> seconds;
    int faulty = 0;
    for (int k = 0; k < stops; ++k) {
        const int named = 3 + (stops == 1 ? 0 : (tree.files / 2 - 3) * k / (stops - 1));
        const StopResult stop = stopOnce(tree, share, named);
        seconds.push_back(stop.seconds);
        if (!stop.faults.empty()) {
            ++faulty;
            std::printf("    !!! OUT IS NOT CLEAN after the stop at %d copies: %s\n", named, stop.faults[0].c_str());
        }
        stopIfInterrupted();
    }
    std::printf("  %-28s %-22s %8.2f s median, %.2f s worst of %d (goal <= %.1f s: %s), %s\n", label.c_str(),
                "vantro stop (SIGINT)", median(seconds), maxOf(seconds), stops, kStopGoalSeconds,
                verdict(maxOf(seconds) <= kStopGoalSeconds),
                faulty == 0 ? "whole copies only" : (std::to_string(faulty) + " STOP(S) LEFT FAULTS").c_str());
    std::fflush(stdout);
}

void printRatios(const RowResult& row, bool small)
{
    const double vantro = row.of("vantro");
    const double cp = row.of(kCpBaseline);
    const double floor = row.of("8 x cp -a + sync -f");
    if (small)
        std::printf("    vantro / cp %.2f (goal <= %.2f: %s), vantro / 8 cp %.2f (goal <= %.2f: %s)\n", vantro / cp,
                    kSmallGoalOfCp, verdict(vantro / cp <= kSmallGoalOfCp), vantro / floor, kSmallGoalOfFloor,
                    verdict(vantro / floor <= kSmallGoalOfFloor));
    else
        std::printf("    vantro / cp %.2f (goal <= %.2f: %s), vantro / cp flushed on the server %.2f\n", vantro / cp,
                    kLargeGoalOfCp, verdict(vantro / cp <= kLargeGoalOfCp), vantro / row.of(kCpFlushedOnServer));
}

void runLatency(const fs::path& dir, const Latency& latency, const ShareOptions& options)
{
    const fs::path folder = dir / ("share-" + std::to_string(latency.oneWayMs));
    fs::remove_all(folder);
    fs::create_directories(folder);
    support::SshShare share(folder, {.oneWay = std::chrono::milliseconds(latency.oneWayMs)});
    const std::string rtt = "rtt " + std::to_string(2 * latency.oneWayMs) + " ms";
    if (!share.mounted()) {
        std::printf("  %s: skipped: %s\n", rtt.c_str(), share.reason().c_str());
        return;
    }
    const int reps = options.reps > 0 ? options.reps : 1;
    const int files = scaled(latency.smallFiles, options.scale);
    const ShareTree small = smallTree(folder / "small", files, std::min(scaled(latency.smallFolders, options.scale), files));
    const std::string smallLabel = rtt + ", " + std::to_string(files) + " small";
    printRatios(runRow(smallLabel, small, share, false, reps), true);
    runRow(smallLabel + " re-run", small, share, true, reps);
    timeStops(smallLabel, small, share, options.stops > 0 ? options.stops : kDefaultStops);
    const auto bytes = std::max<std::int64_t>(1 << 20, static_cast<std::int64_t>(kLargeBytes * options.scale));
    const ShareTree large = largeTree(folder / "large", bytes);
    printRatios(runRow(rtt + ", 4 x " + std::to_string(bytes >> 20) + " MB", large, share, false, reps, true), false);
    fs::remove_all(folder / "small");
    fs::remove_all(folder / "large");
}

} // namespace

void runShares(const fs::path& dir, const ShareOptions& options)
{
    std::printf("\n== a share: sshfs of a private sshd on 127.0.0.1 through a delaying proxy ==\n");
    for (const Latency& latency : kLatencies)
        runLatency(dir, latency, options);
    std::printf("  The far shares copy fewer small files (cp takes about 7 round trips a file).\n"
                "  rsync over ssh is not followed by a flush; the others are (sync -f DST).\n"
                "  sync -f DST leaves the server's disk unflushed; the program flushes each copy there.\n");
}

} // namespace vantro::bench
