// One run on a thread of its own, driven from the test's thread as the
// window and the terminal drive theirs: they only cancel, answer and wait.

#include "confirmation.h"
#include "durable_run.h"
#include "test_support.h"
#include "transfer_run.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantro::test {
namespace {

using Tree = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// A run ends within a fraction of a second of its cancel; this leaves room
// for a sanitizer build on a busy machine, and is still far less than the
// large file's copy takes.
constexpr auto kSoon = std::chrono::seconds(5);
constexpr std::size_t kLargeBytes = 512u << 20;
constexpr std::int64_t kSmallBytes = 6;  // a1, a2, a3

// Waits until the condition holds; false when it did not within the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const Clock::time_point until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TransferRunTest : public TransferTest {
protected:
    // A run that does not end, its destructor's wait too, fails here.
    const Deadline deadline{std::chrono::seconds(120), "a test of a run on its own thread"};

    // Starts the run; ended becomes ready once it has ended.
    void start(TransferRun& run, std::function<void()> afterCount = {})
    {
        run.start(std::move(afterCount), [this] { endedPromise.set_value(); });
    }
    bool endsSoon() { return ended.wait_for(kSoon) == std::future_status::ready; }

    // Three small files, and a large one that is still being copied long
    // after they are done.
    void writeSmallFilesAndALargeOne()
    {
        for (const char* name : {"a1", "a2", "a3"})
            writeFile(name, name);
        writeLargeFile(src / "z-large", kLargeBytes);
    }
    // Once the small files' data is written, some of the large file's.
    static bool largeFileUnderWay(const TransferRun& run)
    {
        return run.result().bytesWritten > kSmallBytes && run.result().remainingFiles == 1;
    }

    // What a cancelled run leaves: of the files it finished, those whose
    // batch was on the disk, whole, as many as it told (the rest of the
    // batch is discarded), and nothing of the large one, under its name or a
    // temporary one.
    static void expectOnlyWholeSmallFilesTold(const fs::path& out, std::int64_t told)
    {
        const Tree left = treeOf(out);
        for (const auto& [name, content] : left)
            EXPECT_TRUE(name != "z-large" && content == name) << name;
        EXPECT_EQ(static_cast<std::int64_t>(left.size()), told);
    }

    RunOptions options;
    std::promise<void> endedPromise;
    std::future<void> ended = endedPromise.get_future();
};

// Records the thread of every call it is given.
class ThreadsOfTheCalls : public RecordingView {
public:
    void countingFolder(const std::string& path) override
    {
        note();
        RecordingView::countingFolder(path);
    }
    void pathInHand(const std::string& path) override
    {
        note();
        RecordingView::pathInHand(path);
    }
    void percentHandled(int percent) override
    {
        note();
        RecordingView::percentHandled(percent);
    }
    void processEvents() override
    {
        note();
        RecordingView::processEvents();
    }
    FolderAnswer askFolderQuestion(const FolderQuestion& question) override
    {
        note();
        return RecordingView::askFolderQuestion(question);
    }
    FileAnswer askFileQuestion(const FileQuestion& question) override
    {
        note();
        return RecordingView::askFileQuestion(question);
    }

    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void note()
    {
        std::lock_guard lock(mutex_);
        threads_.insert(std::this_thread::get_id());
    }

    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

TEST_F(TransferRunTest, GoesOnItsOwnThreadWhichAloneCallsTheView)
{
    writeFile("f", "new");
    writeFile("sub/g", "g");
    writeFile("f", "old", 0, dst);
    writeFile("sub/h", "h", 0, dst);
    ThreadsOfTheCalls threads;
    threads.folderButtons = {FOLDER_YES};
    threads.fileButtons = {FILE_YES};
    TransferRun run(src, dst, options, threads);
    // The count waits for start() to have returned: a run on the calling
    // thread would wait in vain.
    std::promise<void> startReturned;
    std::thread::id runThread;
    bool waitedForStart = false;
    start(run, [&] {
        runThread = std::this_thread::get_id();
        waitedForStart = startReturned.get_future().wait_for(kSoon) == std::future_status::ready;
    });
    startReturned.set_value();
    ASSERT_TRUE(endsSoon());
    run.wait();
    EXPECT_TRUE(waitedForStart);
    EXPECT_NE(runThread, std::this_thread::get_id());
    EXPECT_EQ(threads.threads(), std::set{runThread});
    EXPECT_EQ(threads.folderQuestions.size(), 1u);
    EXPECT_EQ(threads.fileQuestions.size(), 1u);
    EXPECT_FALSE(run.thrown());
    EXPECT_FALSE(run.cancelled());
    EXPECT_EQ(treeOf(dst), (Tree{{"f", "new"}, {"sub", "<dir>"}, {"sub/g", "g"}, {"sub/h", "h"}}));
}

TEST_F(TransferRunTest, ACancelFromAnotherThreadEndsItInsideALargeFile)
{
    writeSmallFilesAndALargeOne();
    TransferRun run(src, dst, options, view);
    start(run);
    ASSERT_TRUE(eventually([&] { return largeFileUnderWay(run) || run.ended(); }));
    ASSERT_FALSE(run.ended()) << "the large file was copied before the cancel";
    const Clock::time_point cancelledAt = Clock::now();
    std::thread([&run] { run.cancel(); }).join();  // neither the run's thread nor the test's
    ASSERT_TRUE(endsSoon()) << "still running " << kSoon.count() << " s after the cancel";
    RecordProperty("end_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                Clock::now() - cancelledAt)
                                                .count()));
    run.wait();
    EXPECT_TRUE(run.cancelled());
    EXPECT_FALSE(run.thrown());
    expectOnlyWholeSmallFilesTold(dst, run.result().copiedFiles);
}

TEST_F(TransferRunTest, ItsDestructorCancelsAndWaitsForTheEnd)
{
    writeSmallFilesAndALargeOne();
    std::optional<TransferRun> run;
    run.emplace(src, dst, options, view);
    start(*run);
    ASSERT_TRUE(eventually([&] { return largeFileUnderWay(*run) || run->ended(); }));
    ASSERT_FALSE(run->ended()) << "the large file was copied before the run was let go of";
    const Clock::time_point before = Clock::now();
    const std::int64_t toldBefore = run->result().copiedFiles;
    run.reset();
    const Clock::duration destroying = Clock::now() - before;
    // The run's own thread had ended its work when the destructor returned.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_LT(destroying, kSoon);
    // Nothing is named after the destructor began.
    expectOnlyWholeSmallFilesTold(dst, toldBefore);
}

// Answers the file question only when the test gives the answer, from its
// own thread; the run waits meanwhile, as it waits for the window.
class LateAnswer : public RecordingView {
public:
    FileAnswer askFileQuestion(const FileQuestion&) override
    {
        asked_.set_value();
        return answer_.get_future().get();
    }
    void answer(FileAnswer answer) { answer_.set_value(answer); }

private:
    std::promise<void> asked_;
    std::promise<FileAnswer> answer_;

public:
    std::future<void> asked = asked_.get_future();
};

struct LateCase {
    const char* name;
    FileAnswer answer;
};

class AQuestionAnsweredAfterTheCancel : public TransferRunTest, public ::testing::WithParamInterface<LateCase> {};

// A cancel with the question open: whatever the question is then answered,
// the run ends as cancelled and transfers nothing after it. The file asked
// about is whole, as it was or as its source.
TEST_P(AQuestionAnsweredAfterTheCancel, EndsTheRunAsCancelled)
{
    writeFile("f", "new");
    writeFile("later", "after f in the walk");
    writeFile("f", "old", 0, dst);
    LateAnswer late;
    TransferRun run(src, dst, options, late);
    start(run);
    ASSERT_EQ(late.asked.wait_for(kSoon), std::future_status::ready);
    run.cancel();
    late.answer(GetParam().answer);
    ASSERT_TRUE(endsSoon());
    run.wait();
    EXPECT_TRUE(run.cancelled());
    EXPECT_FALSE(run.thrown());
    EXPECT_EQ(namesIn(dst), std::vector<std::string>{"f"});
    const std::string asked = readFile(dst / "f");
    EXPECT_TRUE(asked == "old" || asked == "new") << asked;
}

INSTANTIATE_TEST_SUITE_P(, AQuestionAnsweredAfterTheCancel,
                         ::testing::Values(LateCase{"yes", FileAnswer::Yes}, LateCase{"all", FileAnswer::All},
                                           LateCase{"no", FileAnswer::No}, LateCase{"cancel", FileAnswer::Cancel},
                                           LateCase{"if_newer", FileAnswer::IfNewer}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both questions fail, as a window that cannot be shown would.
class ThrowingQuestions : public RecordingView {
public:
    FolderAnswer askFolderQuestion(const FolderQuestion&) override { throw std::runtime_error("no folder window"); }
    FileAnswer askFileQuestion(const FileQuestion&) override { throw std::runtime_error("no file window"); }
};

struct ThrowCase {
    const char* name;
    const char* existing;  // at the destination, so that it is asked about
    const char* what;
};

class AQuestionThatThrows : public TransferRunTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(AQuestionThatThrows, EndsTheRunWithTheException)
{
    writeFile("f", "new");
    writeFile("d/g", "g");
    writeFile(GetParam().existing, "old", 0, dst);
    ThrowingQuestions throwing;
    TransferRun run(src, dst, options, throwing);
    start(run);
    ASSERT_TRUE(endsSoon());
    run.wait();
    EXPECT_TRUE(run.ended());
    ASSERT_TRUE(run.thrown());
    try {
        std::rethrow_exception(run.thrown());
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), GetParam().what);
    }
    EXPECT_EQ(readFile(dst / GetParam().existing), "old");
}

INSTANTIATE_TEST_SUITE_P(, AQuestionThatThrows,
                         ::testing::Values(ThrowCase{"folder_question", "d/other", "no folder window"},
                                           ThrowCase{"file_question", "f", "no file window"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
