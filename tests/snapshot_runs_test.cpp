// Dated runs of the program that are killed, stopped or meet another run
// into the same OUT: a snapshot is whole or not there, and the next run goes
// on with what a run that did not end left.

#include "command_line_fixture.h"
#include "dated_snapshots.h"
#include "snapshot_marks.h"

#include <csignal>
#include <ctime>
#include <utility>

#include <sys/stat.h>
#include <regex>

namespace vantro::test {
namespace {

using support::Child;
using namespace std::chrono_literals;

constexpr std::size_t kFiles = 12000;
constexpr std::size_t kFolders = 40;

class SnapshotRuns : public CommandLine {
protected:
    SnapshotRuns() : unfinished(dst / unfinishedSnapshotOf(src)), log(root / "run.log") {}

    void makeTree()
    {
        for (std::size_t folder = 0; folder < kFolders; ++folder)
            for (std::size_t file = 0; file < kFiles / kFolders; ++file)
                writeFile("d" + std::to_string(folder) + "/f" + std::to_string(file), std::string(64, 'x'), kOld);
    }

    // A snapshot as a run of ours left it on an earlier day.
    void madeEarlier(const std::string& name)
    {
        writeFile(name + "/kept.txt", name, 0, dst);
        ASSERT_FALSE(markSnapshot(dst, name, false));
    }

    std::vector<std::string> datedNames() const
    {
        std::error_code error;
        return datedFoldersIn(dst, error);
    }

    ChildResult backUpToday(std::vector<std::string> more) const
    {
        std::vector<std::string> args = {"--dated", "day"};
        args.insert(args.end(), more.begin(), more.end());
        return runChild(kProgram, pair(args));
    }

    std::vector<std::string> dated(std::vector<std::string> more) const
    {
        std::vector<std::string> args = {"--dated", "second", "--log", log.native()};
        args.insert(args.end(), more.begin(), more.end());
        return pair(args);
    }

    fs::path unfinished;
    fs::path log;
};

std::string localNow(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::size_t filesBelow(const fs::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file(error) ? 1 : 0;
    return count;
}

fs::path firstFileBelow(const fs::path& folder)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error) && it->path().filename().native().starts_with("f"))
            return it->path();
    return {};
}

std::size_t linesOf(const fs::path& log, const std::string& word)
{
    return occurrences(readFile(log), "] " + word);
}

// What a folder's copy keeps of it, and a run that was cut short must not
// leave otherwise: its mode and its modification time.
std::pair<unsigned, long> modeAndTime(const fs::path& folder)
{
    struct stat st {};
    ::stat(folder.c_str(), &st);
    return {st.st_mode, st.st_mtim.tv_sec};
}

long long summaryCount(const std::string& out, const std::string& word)
{
    std::smatch match;
    const std::regex count(word + " ([0-9]+) 件");
    return std::regex_search(out, match, count) ? std::stoll(match[1]) : -1;
}

// --- pruning ------------------------------------------------------------------

// Only our snapshots are removed, the oldest first, also after a run with
// failures (here a file that a full stick refuses); the newest snapshot of a
// run without failures stays until a newer one is whole, and a snapshot named
// later than now takes no place.
TEST_F(SnapshotRuns, KeepGoesOnAfterFailuresAndRemovesOnlyOurSnapshots)
{
    ScratchFilesystem stick(dst, "1m");
    if (!stick.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    writeFile("a.txt", "a");
    writeLargeFile(src / "big", 2u << 20);
    for (const char* name : {"20200101", "20200102", "20200103000000", "99991231"})
        madeEarlier(name);
    for (const char* name : {"20191231", "2020010", "20201301", "20200230", "notes", "202001011"})
        writeFile(std::string(name) + "/kept.txt", "x", 0, dst);
    writeFile("20190101", "a file with a dated name", 0, dst);
    const ChildResult failed = backUpToday({"--keep", "1"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(failed.out.ends_with("削除 20200101/\n削除 20200102/\n")) << failed.out;
    fs::remove(src / "big");
    const ChildResult result = backUpToday({"--keep", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("削除 20200103000000/\n")) << result.out;
    EXPECT_EQ(namesIn(dst), (std::vector<std::string>{".vantro-ended-" + localNow("%Y%m%d"), ".vantro-ended-99991231",
                                                        "20190101", "20191231", "2020010", "202001011", "20200230",
                                                        "20201301", localNow("%Y%m%d"), "99991231", "notes"}));
    EXPECT_EQ(treeOf(dst / localNow("%Y%m%d")), treeOf(src));
}

// --- a run that does not end --------------------------------------------------

// When the run is ended: after so many items in its log, or so many files
// in its hidden folder.
enum class Moment { LoggedItems, FilesWritten };

struct EndCase {
    const char* name;
    int signal;
    Moment moment;
    std::size_t at;
};

class RunsThatDoNotEnd : public SnapshotRuns, public ::testing::WithParamInterface<EndCase> {
protected:
    bool reached(const EndCase& c) const
    {
        return c.moment == Moment::LoggedItems ? linesOf(log, "コピー ") >= c.at : filesBelow(unfinished) >= c.at;
    }

    // Starts a run and ends it at the moment; the files its folder holds then.
    std::size_t endARun(const EndCase& c)
    {
        Child child(kProgram, dated({"--link-previous", "--keep", "2"}));
        EXPECT_TRUE(eventually([&] { return reached(c) || !child.running(); }, 60s));
        EXPECT_TRUE(child.running()) << "the run ended before the moment";
        ::kill(child.pid(), c.signal);
        const ChildResult result = child.finish(60s);
        EXPECT_EQ(result.exitCode(), 128 + c.signal) << result.err;
        return filesBelow(unfinished);
    }
};

TEST_P(RunsThatDoNotEnd, LeaveNoDatedFolderAndTheNextRunFinishesTheirs)
{
    makeTree();
    madeEarlier("20200101");
    madeEarlier("20200102");
    const std::size_t written = endARun(GetParam());
    EXPECT_EQ(datedNames(), (std::vector<std::string>{"20200101", "20200102"}));
    ASSERT_TRUE(fs::is_directory(unfinished));
    // Half-way through the log, the names of a large batch may all be
    // given already: then it was killed before the snapshot's own name.
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, kFiles);

    // A file that changed in IN since it was written is taken again, even
    // under skip (the README's cron line): the hidden folder is no folder
    // of the user's.
    const fs::path changed = firstFileBelow(unfinished);
    writeFile(fs::relative(changed, unfinished), "changed since", kNew);

    const ChildResult next = runChild(kProgram, dated({"--link-previous", "--keep", "2", "--existing", "skip"}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("再開 " + unfinishedSnapshotOf(src) + "/ (止まった実行の続き)\n")) << next.out;
    EXPECT_EQ(summaryCount(next.out, "スキップ"), static_cast<long long>(written) - 1)
        << "the work already done is kept";
    const std::vector<std::string> names = datedNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.front(), "20200102");
    EXPECT_EQ(treeOf(dst / names.back()), treeOf(src));
    for (std::size_t folder = 0; folder < kFolders; ++folder) {
        const std::string name = "d" + std::to_string(folder);
        EXPECT_EQ(modeAndTime(dst / names.back() / name), modeAndTime(src / name)) << name;
    }
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(snapshotMarks(dst).contains(names.back()));
}

INSTANTIATE_TEST_SUITE_P(, RunsThatDoNotEnd,
                         ::testing::Values(EndCase{"killed_at_its_first_copies", SIGKILL, Moment::LoggedItems, 1},
                                           EndCase{"killed_a_fifth_in", SIGKILL, Moment::FilesWritten, kFiles / 5},
                                           EndCase{"killed_well_on", SIGKILL, Moment::LoggedItems, kFiles / 2},
                                           EndCase{"stopped_by_sigint", SIGINT, Moment::FilesWritten, kFiles / 3},
                                           EndCase{"stopped_by_sigterm", SIGTERM, Moment::LoggedItems, 10}),
                         caseName<EndCase>);

TEST_F(SnapshotRuns, ADryRunAfterAKilledRunTellsThatItWouldGoOnWithIt)
{
    makeTree();
    Child child(kProgram, dated({}));
    ASSERT_TRUE(eventually([&] { return filesBelow(unfinished) >= kFiles / 4 || !child.running(); }, 60s));
    ASSERT_TRUE(child.running()) << "the run ended before the moment";
    ::kill(child.pid(), SIGKILL);
    child.finish(60s);
    const std::size_t written = filesBelow(unfinished);
    const Tree before = treeOf(dst);

    const ChildResult dry = runChild(kProgram, pair({"--dated", "second", "--dry-run"}));

    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with("再開 " + unfinishedSnapshotOf(src) + "/")) << dry.out.substr(0, 200);
    EXPECT_EQ(occurrences(dry.out, "\nコピー "), kFiles - written);
    EXPECT_EQ(treeOf(dst), before);
}

// --- two runs into one OUT ----------------------------------------------------

TEST_F(SnapshotRuns, ASecondRunIntoTheSameOutIsRefusedOrWaitsAndAStopEndsItsWait)
{
    makeTree();
    Child first(kProgram, dated({}));
    ASSERT_TRUE(eventually([&] { return linesOf(log, "コピー ") >= 1 || !first.running(); }, 60s));

    const ChildResult refused = runChild(kProgram, pair({"--dated", "second", "--keep", "1"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "別の実行がOUTフォルダを使用中です。\nOUTフォルダ: " + dst.native()
                               + "\n終わるまで待つには --wait を付けてください。\n");

    const fs::path stoppedLog = root / "stopped.log";
    Child stopped(kProgram, pair({"--dated", "second", "--wait", "--log", stoppedLog.native()}));
    EXPECT_TRUE(eventually([&] { return readFile(stoppedLog).find("終わるまで待ちます。") != std::string::npos; }, 60s));
    ::kill(stopped.pid(), SIGINT);
    EXPECT_EQ(stopped.finish(60s).exitCode(), 130);

    const fs::path waitingLog = root / "waiting.log";
    Child waiting(kProgram, pair({"--dated", "second", "--wait", "--log", waitingLog.native()}));
    EXPECT_TRUE(eventually([&] { return readFile(waitingLog).find("終わるまで待ちます。") != std::string::npos; }, 60s));
    EXPECT_EQ(linesOf(waitingLog, "コピー "), 0u);
    const ChildResult firstResult = first.finish(120s);
    const ChildResult waited = waiting.finish(120s);

    EXPECT_EQ(firstResult.status, 0) << firstResult.err;
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(occurrences(waited.err, "別の実行がOUTフォルダを使用中です。"), 1u) << waited.err;
    EXPECT_EQ(occurrences(waited.err, "終わるまで待ちます。"), 1u) << waited.err;
    EXPECT_FALSE(fs::exists(unfinished));
    for (const std::string& name : datedNames())
        EXPECT_EQ(treeOf(dst / name), treeOf(src)) << name;
}

} // namespace
} // namespace vantro::test
