#include "bench_stops.h"

#include "bench_machine.h"
#include "private_display.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantro::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultStops = 10;
constexpr double kGoalSeconds = 0.50;
// The stops' moments as shares of an unstopped run: past the start-up and
// the first files, short of the end.
constexpr double kFirstMoment = 0.15;
constexpr double kLastMoment = 0.75;
// The small files' bytes are compared, the large file's size.
constexpr std::int64_t kContentsUpTo = std::int64_t{1} << 20;
// A stop that has not ended the run by then is a hang.
constexpr std::chrono::minutes kExitLimit{5};
constexpr std::size_t kFaultsShown = 5;

enum class FrontEnd { CommandLine, Window };

// One way of stopping a run, and what its stops gave.
struct Way {
    std::string name;
    FrontEnd frontEnd;
    int signal = 0;          // the command line's
    std::string stopOption;  // run-window's --stop
    std::vector<double> latencyMs{};
    int late = 0;            // runs that ended before their stop came
    int unhandled = 0;       // runs the signal ended by its default action: it came before the handlers
    int faulty = 0;          // stops after which OUT held something that is not a whole copy
};

std::vector<Way> allWays()
{
    return {{"command line, SIGINT", FrontEnd::CommandLine, SIGINT, ""},
            {"command line, SIGTERM", FrontEnd::CommandLine, SIGTERM, ""},
            {"window, Space", FrontEnd::Window, 0, "space"},
            {"window, close", FrontEnd::Window, 0, "close"}};
}

// One tree the runs are stopped in.
struct StopCase {
    std::string name;
    fs::path source;
    TreeShape shape;
    std::vector<Way> ways;
    double commandLineMs = NAN;  // the quicker unstopped run, from the process's start
    double windowMs = NAN;       // the quicker unstopped run, from GO
    std::string note{};
    std::string failed{};        // why the case has no figures
    std::string skipped{};       // why it could not run here
};

struct StopBench {
    fs::path dest;
    ChildSetup xcb;
    int stops = kDefaultStops;
};

// As a script or cron runs it: no display, no terminal, its output in pipes.
ChildSetup commandLineSetup() { return {}; }

std::vector<std::string> commandLineOf(const StopCase& c, const fs::path& dest)
{
    return {programPath().native(), "--in", c.source.native(), "--out", dest.native()};
}

std::vector<std::string> windowOf(const StopCase& c, const fs::path& dest, const std::vector<std::string>& stop)
{
    std::vector<std::string> argv{selfPath().native(), "run-window"};
    argv.insert(argv.end(), stop.begin(), stop.end());
    argv.insert(argv.end(), {"copy", c.source.native(), dest.native()});
    return argv;
}

void requireXcb(const ChildResult& result)
{
    const std::string platform = textField(result.out, "platform");
    if (platform != "xcb")
        throw std::runtime_error("the window ran on " + platform + ", not xcb");
}

bool hasWindow(const StopCase& c)
{
    for (const Way& way : c.ways)
        if (way.frontEnd == FrontEnd::Window)
            return true;
    return false;
}

// Two unstopped runs of each front end: they check that each copies the
// tree whole, the first takes the first writes after a quiet disk, and the
// quicker tells how long a run lasts, for the stops to be spread over short
// of its end.
void timeUnstopped(StopCase& c, const StopBench& bench)
{
    constexpr int kRuns = 2;
    Samples commandLine, window;
    int workers = -1;
    for (int run = 0; run < kRuns; ++run) {
        freshFolder(bench.dest, true);
        addBaseline(commandLine, runChild(commandLineOf(c, bench.dest), commandLineSetup()), "the command line");
        verifyTree(bench.dest, c.shape, "the command line");
        if (!hasWindow(c))
            continue;
        freshFolder(bench.dest, true);
        const ChildResult result = runChild(windowOf(c, bench.dest, {}), bench.xcb);
        addWindow(window, result);
        requireXcb(result);
        verifyTree(bench.dest, c.shape, "the window");
        workers = static_cast<int>(field(result.out, "workers"));
    }
    c.commandLineMs = *std::min_element(commandLine.wall.begin(), commandLine.wall.end()) * 1000;
    std::printf("  unstopped, untimed: command line %.3f and %.3f s from its start", commandLine.wall[0],
                commandLine.wall[1]);
    if (hasWindow(c)) {
        c.windowMs = *std::min_element(window.runMs.begin(), window.runMs.end());
        std::printf(", window %.3f and %.3f s from GO (%d workers)", window.runMs[0] / 1000, window.runMs[1] / 1000,
                    workers);
    }
    std::printf("\n");
    std::fflush(stdout);
}

double millisecondsSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The signal afterMs after the process's start, as kill(1) sends it; the
// time from the signal to the process's end, or nothing when the run
// ended first.
std::optional<double> stopCommandLine(Way& way, const StopCase& c, const fs::path& dest, int afterMs)
{
    const std::vector<std::string> argv = commandLineOf(c, dest);
    support::Child child(argv[0], {argv.begin() + 1, argv.end()}, commandLineSetup());
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const auto sent = Clock::now();
    ::kill(child.pid(), way.signal);
    const ChildResult result = child.finish(kExitLimit);
    const double ms = millisecondsSince(sent);
    stopIfInterrupted();
    if (result.exitCode() == 0) {
        ++way.late;
        return std::nullopt;
    }
    if (result.exitCode() != 128 + way.signal)
        throw std::runtime_error(way.name + ": exit " + std::to_string(result.exitCode()) + " " +
                                 std::to_string(ms / 1000) + " s after the signal; " + result.err);
    if (!result.exited)
        ++way.unhandled;
    return ms;
}

// run-window's stop afterMs after GO; its stop_ms, or nothing when the run
// showed the message of a finished run first.
std::optional<double> stopWindow(Way& way, const StopCase& c, const StopBench& bench, int afterMs)
{
    ChildSetup setup = bench.xcb;
    setup.errors = support::ChildErrors::Captured;
    const ChildResult result = runChild(
        windowOf(c, bench.dest, {"--stop", way.stopOption, "--stop-after-ms", std::to_string(afterMs)}), setup);
    const bool finished = !result.out.empty() && field(result.out, "run_ms") > 0 &&
                          field(result.out, "unexpected") == 0 && field(result.out, "cancelled") == 0;
    if (result.exitCode() == 4 && finished) {
        ++way.late;
        return std::nullopt;
    }
    if (result.exitCode() != 0)
        std::fputs(result.err.c_str(), stderr);
    Samples samples;
    addWindow(samples, result);
    requireXcb(result);
    return field(result.out, "stop_ms");
}

// A stop must leave in OUT only whole copies: no temporary, no partial file
// under its real name.
void checkOut(Way& way, const StopCase& c, const fs::path& dest, int afterMs)
{
    const std::vector<std::string> faults = copyFaults(c.source, dest, kContentsUpTo);
    if (faults.empty())
        return;
    ++way.faulty;
    std::printf("  !!! OUT IS NOT CLEAN after %s at %d ms: %zu fault(s)\n", way.name.c_str(), afterMs,
                faults.size());
    for (std::size_t i = 0; i < faults.size() && i < kFaultsShown; ++i)
        std::printf("        %s\n", faults[i].c_str());
    std::fflush(stdout);
}

// Every way in turn at each moment, the order reversed every other moment,
// so that no way always runs into the other's writeback.
void timeStops(StopCase& c, const StopBench& bench)
{
    std::printf("%s:\n", c.name.c_str());
    std::fflush(stdout);
    timeUnstopped(c, bench);
    for (int k = 0; k < bench.stops; ++k) {
        const double share =
            bench.stops == 1 ? 0.5 : kFirstMoment + (kLastMoment - kFirstMoment) * k / (bench.stops - 1);
        std::printf("  %s stop %d/%d, at %.0f %% of a run:", c.name.c_str(), k + 1, bench.stops, share * 100);
        for (std::size_t i = 0; i < c.ways.size(); ++i) {
            Way& way = c.ways[k % 2 ? c.ways.size() - 1 - i : i];
            const bool commandLine = way.frontEnd == FrontEnd::CommandLine;
            const int afterMs =
                std::max(1, static_cast<int>(std::lround(share * (commandLine ? c.commandLineMs : c.windowMs))));
            freshFolder(bench.dest, true);
            const std::optional<double> ms = commandLine ? stopCommandLine(way, c, bench.dest, afterMs)
                                                         : stopWindow(way, c, bench, afterMs);
            checkOut(way, c, bench.dest, afterMs);
            if (ms) {
                way.latencyMs.push_back(*ms);
                std::printf("  %s %.3f s", way.name.c_str(), *ms / 1000);
            } else {
                std::printf("  %s ended first", way.name.c_str());
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    fs::remove_all(bench.dest);
}

// A case that failed is reported as such, and the one after it still runs.
void guarded(StopCase& c, const StopBench& bench)
{
    try {
        timeStops(c, bench);
    } catch (const std::exception& error) {
        stopIfInterrupted();
        std::printf("  %s failed: %s\n", c.name.c_str(), error.what());
        c.failed = error.what();
    }
}

std::string goalText()
{
    char text[32];
    std::snprintf(text, sizeof text, "<= %.2f s", kGoalSeconds);
    return text;
}

void printWay(const StopCase& c, const Way& way)
{
    if (way.latencyMs.empty()) {
        std::printf("%-28s %-22s %5d  every run ended before its stop\n", c.name.c_str(), way.name.c_str(), 0);
        return;
    }
    const double middle = median(way.latencyMs) / 1000;
    const double worst = maxOf(way.latencyMs) / 1000;
    const std::string out = way.faulty == 0 ? "whole copies only" : std::to_string(way.faulty) + " STOP(S) LEFT FAULTS";
    std::printf("%-28s %-22s %5zu %9.3f %8.3f %-10s %-7s %-7s %s\n", c.name.c_str(), way.name.c_str(),
                way.latencyMs.size(), middle, worst, goalText().c_str(), verdict(middle <= kGoalSeconds),
                verdict(worst <= kGoalSeconds), out.c_str());
    if (way.late > 0)
        std::printf("    %d run(s) ended before the stop came, not counted\n", way.late);
    if (way.unhandled > 0)
        std::printf("    %d run(s) got the signal before the program took it: ended by its default action\n",
                    way.unhandled);
}

void printTable(const std::vector<StopCase>& cases, const fs::path& dir)
{
    std::printf("\nStop latency: a stop during a run, to the run's end, as a user gets it. The\n"
                "command line: vantro --in SRC --out DST, no display, standard error a pipe, the\n"
                "signal sent by kill(2), to the process's exit; the window: the real main window on\n"
                "xcb (private Xvfb), its own worker count, from the Space key press on the focused\n"
                "キャンセル button or the close request to the final message. The stops come at\n"
                "moments spread from %.0f %% to %.0f %% of the quicker of two unstopped runs (the\n"
                "command line's from its start, the window's from GO).\n",
                kFirstMoment * 100, kLastMoment * 100);
    printMachine(dir);
    std::printf("%-28s %-22s %5s %9s %8s %-10s %-7s %-7s %s\n", "case", "stopped by", "stops", "median s",
                "worst s", "goal", "median", "worst", "OUT after each stop");
    for (const StopCase& c : cases) {
        if (!c.skipped.empty()) {
            std::printf("%-28s skipped: %s\n", c.name.c_str(), c.skipped.c_str());
            continue;
        }
        if (!c.failed.empty()) {
            std::printf("%-28s FAILED: %s\n", c.name.c_str(), c.failed.c_str());
            continue;
        }
        for (const Way& way : c.ways)
            printWay(c, way);
        if (!c.note.empty())
            std::printf("    %s\n", c.note.c_str());
    }
    std::printf("  s: from the signal to the process's exit (reaped), or from the key press or\n"
                "  close request to the final message; median and slowest of the stops; OUT: every\n"
                "  file there the same size as its source (the small files the same bytes), and\n"
                "  nothing the source lacks.\n");
}

} // namespace

void runStops(const fs::path& dir, const Trees& trees, const StopOptions& options)
{
    std::string why;
    const std::unique_ptr<support::PrivateDisplay> display =
        support::PrivateDisplay::start(dir / "xvfb-stops.log", kScreen, why);
    std::vector<Way> ways = allWays();
    if (display) {
        std::printf("stops: Xvfb on %s\n", display->name().c_str());
    } else {
        std::printf("stops: the window's stops are skipped, they run on xcb only: %s\n", why.c_str());
        std::erase_if(ways, [](const Way& way) { return way.frontEnd == FrontEnd::Window; });
    }
    const StopBench bench{dir / "dst", display ? xcbSetup(display->name()) : shellSetup(),
                          options.stops > 0 ? options.stops : kDefaultStops};

    std::vector<StopCase> cases;
    cases.push_back({"stop in " + std::to_string(trees.small.files) + " small", trees.smallSource, trees.small, ways});
    guarded(cases.back(), bench);

    const fs::path fileSource = dir / "stop-latency-src";
    const StopFile file = makeStopFile(fileSource, options.hugeBytes);
    char name[64];
    std::snprintf(name, sizeof name, "stop in 1 x %.0f MB", static_cast<double>(file.bytes) / (1 << 20));
    cases.push_back({name, fileSource, file.shape, ways});
    if (file.why.empty()) {
        cases.back().note = "the file: " + std::string(options.hugeBytes > 0 ? "" : "1.5 x the dirty page limit, ") +
                            "from " + file.rule;
        guarded(cases.back(), bench);
    } else {
        cases.back().skipped = file.why;
    }
    fs::remove_all(fileSource);

    printTable(cases, dir);
    std::fflush(stdout);
}

} // namespace vantro::bench
