#include "confirmation.h"
#include "file_work_queue.h"
#include "large_file_gate.h"
#include "test_support.h"
#include "worker_count.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantro::test {
namespace {

using namespace std::chrono_literals;

using Tree = std::map<std::string, std::string>;

// --- workers give the same run as the calling thread alone ------------------

constexpr std::time_t kSourceTime = 1'600'000'000;

// Everything a run leaves and shows.
struct Outcome {
    Tree source, destination;
    std::vector<std::string> paths, questionLabels;
    std::vector<int> percents;
    std::vector<std::string> failures;
    bool cancelled = false;
    // Defaulted, so a field added to Outcome joins the comparison without further code.
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out)
{
    *out << outcome.destination.size() << " destination entries, " << outcome.paths.size()
         << " paths, " << outcome.questionLabels.size() << " question facts, "
         << outcome.failures.size() << " failures";
}

// The button lists are the scripted answers to the questions of a run, so their lengths must match
// what writeTrees() provokes. Yes to both folders leads to three file questions (r3, b/f105,
// b/f110); No to folder b leaves only r3, hence the single FILE_NO in copy_no_to_each.
struct SameRunCase {
    const char* name;
    TransferMode mode;
    bool destinationHasContent;
    std::deque<int> folderButtons;
    std::deque<int> fileButtons;
};

class SameRunWithWorkers : public TransferTest, public ::testing::WithParamInterface<SameRunCase> {
protected:
    // Five folders of forty files, some already at the destination: a file
    // and two folders to ask about, a stamp older and one newer, a folder
    // where a file should go and a file where a folder should go.
    void writeTrees()
    {
        // Sizes run from 0 bytes for r0 to 900 for r9, so an empty file is part of every case.
        for (int i = 0; i < 10; ++i)
            writeFile("r" + std::to_string(i), std::string(100 * i, 'r'), kSourceTime);
        for (const char* folder : {"a", "b", "c", "d", "e"}) {
            for (int i = 0; i < 40; ++i) {
                // Starting at 100 keeps the numbers at three digits, f100 to f139, so sorting by
                // name is also sorting by number.
                const std::string name = std::string(folder) + "/f" + std::to_string(100 + i);
                // The content starts with the file's own path, so a copy that landed under another
                // name shows up in the comparison. Lengths go from 6 bytes for a/f100 to 6 + 37 *
                // 39 = 1449 for a/f139.
                writeFile(name, name + std::string(37 * i, '.'), kSourceTime);
            }
        }
        writeFile("a/sub/deeper", "deeper", kSourceTime);
        if (!GetParam().destinationHasContent)
            return;
        writeFile("r3", "old r3", kSourceTime, dst);
        writeFile("b/f105", "older", kSourceTime - 100, dst);
        writeFile("b/f110", "newer", kSourceTime + 100, dst);
        fs::create_directories(dst / "d");
        fs::create_directories(dst / "r5");
        writeFile("e", "a file named like a folder", 0, dst);
    }

    Outcome runWith(int workers)
    {
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directory(src);
        fs::create_directory(dst);
        writeTrees();
        setWorkerCountOverride(workers);
        view = {};
        view.folderButtons = GetParam().folderButtons;
        view.fileButtons = GetParam().fileButtons;
        run(GetParam().mode);

        Outcome outcome;
        outcome.source = treeOf(src);
        outcome.destination = treeOf(dst);
        outcome.paths = view.paths;
        outcome.percents = view.percents;
        for (const FolderQuestion& question : view.folderQuestions)
            outcome.questionLabels.push_back(question.relativePath);
        for (const FileQuestion& q : view.fileQuestions)
            outcome.questionLabels.insert(outcome.questionLabels.end(), {q.name, q.source.stamp, q.dest.stamp});
        for (const TransferFailure& failure : state().failures.entries())
            outcome.failures.push_back(describeFailure(failure));
        outcome.cancelled = state().cancelFlag.cancelled();
        return outcome;
    }
};

TEST_P(SameRunWithWorkers, LeavesAndShowsWhatTheCallingThreadAloneDoes)
{
    // Zero workers means the calling thread does the copying, which is the reference. One worker
    // already moves the work to another thread; four add files that finish out of order.
    const Outcome alone = runWith(0);
    EXPECT_EQ(runWith(1), alone);
    EXPECT_EQ(runWith(4), alone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameRunWithWorkers,
    ::testing::Values(
        SameRunCase{"copy_into_an_empty_folder", MODE_COPY, false, {}, {}},
        SameRunCase{"copy_yes_to_each", MODE_COPY, true, {FOLDER_YES, FOLDER_YES}, {FILE_YES, FILE_YES, FILE_YES}},
        SameRunCase{"copy_no_to_each", MODE_COPY, true, {FOLDER_NO, FOLDER_NO}, {FILE_NO}},
        SameRunCase{"copy_all", MODE_COPY, true, {FOLDER_ALL}, {FILE_ALL}},
        SameRunCase{"copy_if_newer", MODE_COPY, true, {FOLDER_YES, FOLDER_YES}, {FILE_IF_NEWER}},
        SameRunCase{"copy_cancel_at_a_file", MODE_COPY, true, {FOLDER_YES}, {FILE_YES, FILE_CANCEL}},
        SameRunCase{"copy_cancel_at_a_folder", MODE_COPY, true, {FOLDER_CANCEL}, {FILE_NO}},
        SameRunCase{"move_into_an_empty_folder", MODE_MOVE, false, {}, {}},
        SameRunCase{"move_yes_then_all", MODE_MOVE, true, {FOLDER_YES, FOLDER_ALL}, {FILE_YES, FILE_ALL}},
        SameRunCase{"move_no_to_each", MODE_MOVE, true, {FOLDER_YES, FOLDER_YES}, {FILE_NO, FILE_NO, FILE_NO}},
        SameRunCase{"move_if_newer", MODE_MOVE, true, {FOLDER_ALL}, {FILE_IF_NEWER}},
        SameRunCase{"move_cancel_at_a_file", MODE_MOVE, true, {FOLDER_YES}, {FILE_YES, FILE_YES, FILE_CANCEL}},
        SameRunCase{"folders_only", MODE_FOLDERS_ONLY, true, {FOLDER_YES, FOLDER_NO}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a cancel while the queue is full -------------------------------------------

constexpr int kLargeFiles = 24;
constexpr std::size_t kLargeFileBytes = 8u << 20;  // several chunks each

class WorkersUnderWay : public TransferTest {
protected:
    void writeLargeFiles()
    {
        // Names run from large10 to large33, all with two digits, so name order equals number
        // order.
        for (int i = 0; i < kLargeFiles; ++i)
            writeLargeFile(src / ("large" + std::to_string(10 + i)), kLargeFileBytes);
    }

    // Every file at the destination is whole and nothing else is there.
    void expectOnlyWholeFiles(const fs::path& folder)
    {
        // The ASSERT below leaves only this helper, not the test that called it; the test still
        // fails, but its later checks run.
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().native();
            ASSERT_TRUE(fs::exists(src / name)) << "not a source file: " << name;
            EXPECT_EQ(readFile(entry.path()), readFile(src / name)) << name;
        }
    }
};

TEST_F(WorkersUnderWay, CancelLeavesFilesNotStartedAloneAndNoPartialFile)
{
    writeLargeFiles();
    using Clock = std::chrono::steady_clock;
    Clock::time_point cancelledAt;
    view.onEvents = [&] {
        if (!view.percents.empty() && !state().cancelFlag) {
            state().cancelFlag.cancel();
            cancelledAt = Clock::now();
        }
    };
    run(MODE_COPY);
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - cancelledAt).count();
    RecordProperty("stop_ms", std::to_string(stopMs));
    std::printf("stopped %.2f ms after the cancel\n", stopMs);

    ASSERT_TRUE(state().cancelFlag);
    expectOnlyWholeFiles(dst);
    // What has its name is what the run tells; besides the files counted
    // down, at most those under way when the cancel came may have ended,
    // and a copy still waiting for its batch's flush is discarded.
    const auto present = static_cast<std::size_t>(std::distance(fs::directory_iterator(dst), {}));
    const std::size_t countedDown = view.percents.size();
    EXPECT_EQ(present, static_cast<std::size_t>(state().copiedFiles));
    EXPECT_LE(present, countedDown + kTestWorkers);
    EXPECT_LT(present, static_cast<std::size_t>(kLargeFiles));
}

TEST_F(WorkersUnderWay, FullDestinationRecordsEachFileThatDidNotFit)
{
    // Room for the first files under way together, not for the next ones.
    ScratchFilesystem small(root / "small", "40m");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeLargeFiles();
    run(MODE_COPY, src, root / "small");

    expectOnlyWholeFiles(root / "small");
    const auto present = static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "small"), {}));
    EXPECT_GT(present, 0u);
    ASSERT_EQ(present + state().failures.totalCount(), static_cast<std::size_t>(kLargeFiles));
    fs::path previous;
    for (const TransferFailure& failure : state().failures.entries()) {
        EXPECT_EQ(failure.error, std::errc::no_space_on_device) << failure.path;
        EXPECT_FALSE(fs::exists(root / "small" / failure.path.filename())) << failure.path;
        EXPECT_LT(previous, failure.path) << "failures out of the walk's order";
        previous = failure.path;
    }
    EXPECT_EQ(view.percents.back(), 100);
}

// --- how many workers -----------------------------------------------------------

// Limits the process to the first CPUs for its lifetime.
class CpuLimit {
public:
    // Picks the lowest CPUs out of those already allowed, since the process may not be allowed CPU
    // 0: with 2, 3 and 5 allowed and cpus = 2, it keeps 2 and 3. Pid 0 stands for the calling
    // thread, and threads it starts later inherit the mask.
    explicit CpuLimit(int cpus)
    {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &limited);
                ++taken;
            }
        }
        ::sched_setaffinity(0, sizeof limited, &limited);
    }
    ~CpuLimit() { ::sched_setaffinity(0, sizeof before_, &before_); }

private:
    cpu_set_t before_;
};

TEST_F(WorkersUnderWay, OneWorkerPerUsableCpuUpToEightAndNoneOnASingleCpu)
{
    // tmpfs lies on no disk at all, so neither side asks for one thread.
    ScratchFilesystem memory(root / "memory", "1m");
    if (!memory.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Drops any override, so that workerCount() goes by the CPUs until a number is set again
    // below.
    setWorkerCountOverride(std::nullopt);
    const fs::path in = root / "memory";
    cpu_set_t all;
    ::sched_getaffinity(0, sizeof all, &all);
    const int cpus = CPU_COUNT(&all);
    EXPECT_EQ(workerCount(), std::min(cpus, kMaxWorkers));
    {
        // The block ends the limit before the next one begins; otherwise CpuLimit(2) would find a
        // single CPU to choose from.
        CpuLimit one(1);
        EXPECT_EQ(workerCount(), 0);
    }
    if (cpus >= 2) {
        CpuLimit two(2);
        EXPECT_EQ(workerCount(), 2);
    }
    setWorkerCountOverride(3);
    EXPECT_EQ(workerCount(), 3);
    EXPECT_FALSE(largeFilesOneAtATime(in, in));
}

// Where large files go one at a time, one waits for the gate while a small
// file is copied meanwhile; a cancel while it waits leaves nothing behind.
TEST_F(TransferTest, ALargeFileWaitsForTheGateWhileSmallFilesGoOn)
{
    writeLargeFile(src / "big", fso::kLargeFileBytes);
    writeFile("small", "small");
    for (const bool cancelWhileWaiting : {false, true}) {
        SCOPED_TRACE(cancelWhileWaiting);
        fs::remove(dst / "big");
        fs::remove(dst / "small");
        LargeFileGate gate;
        fso::CopySettings settings;
        settings.largeFileGate = &gate;
        std::optional<LargeFileGate::Pass> held(gate.enter());
        std::atomic<bool> cancelled{false};
        std::atomic<bool> ended{false};
        std::error_code bigResult;
        std::thread big([&] {
            bigResult = fso::copyFile(placeAt(src / "big"), placeAt(dst / "big"), [&](off_t) { return !cancelled.load(); },
                                      settings);
            ended = true;
        });
        EXPECT_EQ(fso::copyFile(placeAt(src / "small"), placeAt(dst / "small"), {}, settings), std::error_code{});
        EXPECT_EQ(readFile(dst / "small"), "small");
        // Not ASSERT: the copy's thread must be joined whatever happens.
        EXPECT_TRUE(eventually([&] { return gate.waiting() == 1 || ended; })) << "the large file never came";
        EXPECT_FALSE(ended);
        EXPECT_FALSE(fs::exists(dst / "big"));
        cancelled = cancelWhileWaiting;
        held.reset();
        big.join();
        if (cancelWhileWaiting) {
            EXPECT_EQ(bigResult, fso::FsError::Cancelled);
            EXPECT_EQ(namesIn(dst), std::vector<std::string>{"small"});
        } else {
            EXPECT_FALSE(bigResult);
            EXPECT_EQ(fs::file_size(dst / "big"), static_cast<std::uintmax_t>(fso::kLargeFileBytes));
        }
    }
}

// Where each file is flushed on its own (a share), the next large file may
// start while the one before is flushed and named: those are round trips
// that its data can travel during.
TEST_F(TransferTest, ALargeFileLetsTheNextOneInBeforeItsFlush)
{
    writeLargeFile(src / "big", fso::kLargeFileBytes);
    LargeFileGate gate;
    std::atomic<bool> nextEntered{false};
    bool enteredDuringFlush = false;
    std::thread next;
    const fso::DiskStepObserver observer = [&](fso::DiskStep step, const std::string&) {
        if (step != fso::DiskStep::FileFlushed || next.joinable())
            return;
        next = std::thread([&] {
            LargeFileGate::Pass pass = gate.enter();
            nextEntered = true;
        });
        enteredDuringFlush = eventually([&] { return nextEntered.load(); });
    };
    fso::CopySettings settings;
    settings.largeFileGate = &gate;
    settings.flushEachFile = true;
    settings.diskSteps = &observer;
    const std::error_code result = fso::copyFile(placeAt(src / "big"), placeAt(dst / "big"), {}, settings);
    if (next.joinable())
        next.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(enteredDuringFlush);
    EXPECT_EQ(fs::file_size(dst / "big"), static_cast<std::uintmax_t>(fso::kLargeFileBytes));
}

// The gate measures one large file alone, then two at once, on the run's own
// clock, here one the test moves on.
struct GateCase {
    const char* name;
    double oneSeconds;  // one file of 256 MB alone
    double twoSeconds;  // two of 256 MB at once, from the first start to the last end
    int streamsAfter;   // 0: any number at once
};

class LargeFileGateDecision : public ::testing::TestWithParam<GateCase> {};

TEST_P(LargeFileGateDecision, OpensOnlyWhereTwoDeliverClearlyMore)
{
    const GateCase& c = GetParam();
    constexpr std::int64_t kFile = std::int64_t{256} << 20;
    // Declared before the gate, whose clock refers to it, so it outlives the gate.
    LargeFileGate::Clock::time_point now{};
    const auto wait = [&now](double seconds) {
        now += std::chrono::duration_cast<LargeFileGate::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    LargeFileGate gate([&now] { return now; });
    EXPECT_EQ(gate.streams(), 1);
    {
        // This pass ends without copied(), so its 100 seconds must leave no trace: the gate still
        // has to measure one file alone next.
        LargeFileGate::Pass abandoned = gate.enter();  // a cancelled file is not measured
        wait(100);
    }
    {
        LargeFileGate::Pass one = gate.enter();
        wait(c.oneSeconds);
        one.copied(kFile);
    }
    EXPECT_EQ(gate.streams(), 2);
    {
        // Both passes are taken on one thread, which works only because the gate now allows two
        // streams; with one, the second enter() would wait forever.
        LargeFileGate::Pass first = gate.enter();
        LargeFileGate::Pass second = gate.enter();
        wait(c.twoSeconds);
        first.copied(kFile);
        second.copied(kFile);
    }
    EXPECT_EQ(gate.streams(), c.streamsAfter);
}

// Against 256 MB/s for one file alone, the pairs reach 512, 256, about 284 and about 171 MB/s.
// Only the doubled rate lifts the limit; a gain of about 11% is not enough and the gate goes back
// to one.
INSTANTIATE_TEST_SUITE_P(, LargeFileGateDecision,
                         ::testing::Values(GateCase{"TwiceTheRate", 1.0, 1.0, 0},
                                           GateCase{"SameRate", 1.0, 2.0, 1},
                                           GateCase{"SlightlyMore", 1.0, 1.8, 1},
                                           GateCase{"SeeksMakeItSlower", 1.0, 3.0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Copies that tell their progress are measured as they go: a second large
// file starts once the first has shown its rate, not once it has ended.
struct ProgressCase {
    const char* name;
    double twoSeconds;  // for 64 MB of each of the two, against 0.5 s for 64 MB alone
    int streamsAfter;   // 0: any number at once
};

class LargeFileGateProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(LargeFileGateProgress, LetsTheSecondFileInWhileTheFirstIsUnderWay)
{
    const ProgressCase& c = GetParam();
    constexpr std::int64_t kPiece = std::int64_t{32} << 20;
    LargeFileGate::Clock::time_point now{};
    const auto wait = [&now](double seconds) {
        now += std::chrono::duration_cast<LargeFileGate::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    LargeFileGate gate([&now] { return now; });
    LargeFileGate::Pass first = gate.enter();
    wait(0.25);
    first.progressed(kPiece);
    EXPECT_EQ(gate.streams(), 1);
    wait(0.25);
    first.progressed(kPiece);
    EXPECT_EQ(gate.streams(), 2);
    LargeFileGate::Pass second = gate.enter();
    for (int piece = 0; piece < 2; ++piece) {
        wait(c.twoSeconds / 2);
        first.progressed(kPiece);
        second.progressed(kPiece);
    }
    EXPECT_EQ(gate.streams(), c.streamsAfter);
}

INSTANTIATE_TEST_SUITE_P(, LargeFileGateProgress,
                         ::testing::Values(ProgressCase{"TwiceTheRate", 0.5, 0},
                                           ProgressCase{"SameRate", 1.0, 1},
                                           ProgressCase{"SeeksMakeItSlower", 1.5, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files smaller than one measurement are measured alone one after another,
// each over its own time, and each tells its last chunk as it ends.
struct SmallerFilesCase {
    const char* name;
    double twoSeconds;  // for two files of 64 MB at once, against 1 s for 64 MB alone
    int streamsAfter;   // 0: any number at once
};

class LargeFileGateSmallerFiles : public ::testing::TestWithParam<SmallerFilesCase> {};

TEST_P(LargeFileGateSmallerFiles, MeasuresEachFileAloneOverItsOwnTime)
{
    const SmallerFilesCase& c = GetParam();
    constexpr std::int64_t kChunk = std::int64_t{2} << 20;
    constexpr int kChunksPerFile = 8;
    LargeFileGate::Clock::time_point now{};
    const auto wait = [&now](double seconds) {
        now += std::chrono::duration_cast<LargeFileGate::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto copyOne = [&](LargeFileGate::Pass& pass, double secondsPerChunk) {
        for (int chunk = 1; chunk < kChunksPerFile; ++chunk) {
            wait(secondsPerChunk);
            pass.progressed(kChunk);
        }
        wait(secondsPerChunk);
        pass.copied(kChunksPerFile * kChunk);
    };
    LargeFileGate gate([&now] { return now; });
    for (int file = 0; file < 4; ++file) {
        EXPECT_EQ(gate.streams(), 1);
        LargeFileGate::Pass alone = gate.enter();
        copyOne(alone, 1.0 / 32);
    }
    EXPECT_EQ(gate.streams(), 2);
    for (int pair = 0; pair < 8 && gate.streams() == 2; ++pair) {
        LargeFileGate::Pass first = gate.enter();
        LargeFileGate::Pass second = gate.enter();
        for (int chunk = 0; chunk < kChunksPerFile; ++chunk) {
            wait(c.twoSeconds / 32);
            if (chunk + 1 < kChunksPerFile) {
                first.progressed(kChunk);
                second.progressed(kChunk);
            }
        }
        first.copied(kChunksPerFile * kChunk);
        second.copied(kChunksPerFile * kChunk);
    }
    EXPECT_EQ(gate.streams(), c.streamsAfter);
}

INSTANTIATE_TEST_SUITE_P(, LargeFileGateSmallerFiles,
                         ::testing::Values(SmallerFilesCase{"TwiceTheRate", 1.0, 0},
                                           SmallerFilesCase{"SameRate", 2.0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever a file's work throws ends as that file's failure, on a worker and
// on the calling thread alike; the files after it go on.
TEST(FileWorkQueue, AnExceptionInAFilesWorkIsThatFilesFailure)
{
    for (const int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        RecordingView view;
        CancelToken cancel;
        // Filled without a lock and checked by position, so the test relies on record being called
        // one at a time and in the order of handing over, even with two workers.
        std::vector<std::error_code> results;
        {
            FileWorkQueue queue(view, cancel, workers);
            const auto record = [&](std::error_code error) { results.push_back(error); };
            queue.handOver([](const fso::ChunkHook&) -> std::error_code { throw std::runtime_error("broken"); },
                           record);
            // An int is no std::exception, so only a handler for everything catches it. The return
            // type is spelled out because a lambda that only throws would otherwise return void.
            queue.handOver([](const fso::ChunkHook&) -> std::error_code { throw 42; }, record);
            queue.handOver([](const fso::ChunkHook&) { return std::error_code{}; }, record);
            queue.finishAll();
        }
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0]);
        EXPECT_TRUE(results[1]);
        EXPECT_FALSE(results[2]);
    }
}

// --- a bound on the workers in one folder -------------------------------------

// The works in one folder at once, and the most seen there; a work waits
// until as many run at once as the bound lets (then the rest go freely), so
// that a bound that is not kept shows.
class FolderOccupancy {
public:
    explicit FolderOccupancy(int expected) : expected_(expected) {}

    std::error_code work(int folder)
    {
        std::unique_lock lock(mutex_);
        const int now = ++inFolder_[folder];
        most_[folder] = std::max(most_[folder], now);
        if (++running_ >= expected_)
            reached_ = true;
        changed_.notify_all();
        const bool together = changed_.wait_for(lock, 30s, [this] { return reached_; });
        --inFolder_[folder];
        --running_;
        return together ? std::error_code{} : std::make_error_code(std::errc::timed_out);
    }
    int mostInOneFolder() const
    {
        int most = 0;
        for (const auto& [folder, count] : most_)
            most = std::max(most, count);
        return most;
    }

private:
    const int expected_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, int> inFolder_, most_;
    int running_ = 0;
    bool reached_ = false;
};

struct FolderBoundCase {
    const char* name;
    int folders;
    int filesEach;
    std::size_t workersPerFolder;
    int mostExpected;  // in one folder
};

class WorkersPerFolder : public ::testing::TestWithParam<FolderBoundCase> {};

TEST_P(WorkersPerFolder, NoMoreWriteIntoOneFolderThanItsBoundAndEveryFileEnds)
{
    constexpr int kWorkers = 8;
    const FolderBoundCase& c = GetParam();
    const int together = std::min(kWorkers, c.workersPerFolder ? c.folders * int(c.workersPerFolder) : kWorkers);
    FolderOccupancy occupancy(together);
    RecordingView view;
    CancelToken cancel;
    std::vector<std::error_code> results;
    std::vector<int> folderTag(c.folders);
    {
        FileWorkQueue queue(view, cancel, kWorkers, c.workersPerFolder);
        for (int folder = 0; folder < c.folders; ++folder)
            for (int file = 0; file < c.filesEach; ++file)
                queue.handOver([&occupancy, folder](const fso::ChunkHook&) { return occupancy.work(folder); },
                               &folderTag[folder], [&](std::error_code error) { results.push_back(error); });
        queue.finishAll();
    }
    EXPECT_EQ(results, std::vector<std::error_code>(c.folders * c.filesEach));
    EXPECT_EQ(occupancy.mostInOneFolder(), c.mostExpected);
}

INSTANTIATE_TEST_SUITE_P(, WorkersPerFolder,
                         ::testing::Values(FolderBoundCase{"TwoInEachOfThreeFolders", 3, 10, 2, 2},
                                           FolderBoundCase{"TwoInASingleFolder", 1, 20, 2, 2},
                                           FolderBoundCase{"OneInEachOfTenFolders", 10, 4, 1, 1},
                                           FolderBoundCase{"AllInASingleFolderWithoutBound", 1, 20, 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
