// What reaches the disk, and in which order: nothing is destroyed before
// its replacement is on disk, and a run is flushed before it says done.

#include "file_system_object.h"
#include "test_support.h"
#include "confirmation.h"
#include "tree_transfer.h"
#include "worker_count.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>

namespace vantro::test {
namespace {

using fso::DiskStep;

struct Step {
    DiskStep step;
    std::string name;
};

// Records the disk steps of the test's runs while it lives; workers report
// side by side, hence the lock.
class DiskSteps {
public:
    DiskSteps()
    {
        state().options.diskSteps = [this](DiskStep step, const std::string& name) {
            std::lock_guard lock(mutex_);
            steps_.push_back({step, name});
        };
    }
    ~DiskSteps() { state().options.diskSteps = {}; }

    const std::vector<Step>& steps() const { return steps_; }

    // Where the step for name first comes, or -1.
    long indexOf(DiskStep step, const std::string& name = {}) const
    {
        for (std::size_t i = 0; i < steps_.size(); ++i)
            if (steps_[i].step == step && (name.empty() || steps_[i].name == name))
                return static_cast<long>(i);
        return -1;
    }
    long lastIndexOf(DiskStep step) const
    {
        for (std::size_t i = steps_.size(); i-- > 0;)
            if (steps_[i].step == step)
                return static_cast<long>(i);
        return -1;
    }
    bool flushBetween(long after, long before) const
    {
        for (long i = after + 1; i < before; ++i)
            if (steps_[static_cast<std::size_t>(i)].step == DiskStep::FilesystemFlushed)
                return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<Step> steps_;
};

class Durability : public TransferTest {};

TEST_F(Durability, ACopyIsFlushedAfterItsLastFileBeforeTheRunEnds)
{
    for (int i = 0; i < 50; ++i)
        writeFile("f" + std::to_string(i), "content " + std::to_string(i));
    writeFile("a/inner", "inner");
    DiskSteps disk;
    run(MODE_COPY);
    ASSERT_TRUE(state().failures.empty());
    EXPECT_EQ(disk.lastIndexOf(DiskStep::FilesystemFlushed), static_cast<long>(disk.steps().size()) - 1);
    EXPECT_LT(disk.lastIndexOf(DiskStep::Committed), disk.lastIndexOf(DiskStep::FilesystemFlushed));
    EXPECT_EQ(std::count_if(disk.steps().begin(), disk.steps().end(),
                            [](const Step& s) { return s.step == DiskStep::Committed; }),
              51);
}

TEST_F(Durability, AReplacedFileIsOnDiskBeforeTheOldOneGoes)
{
    writeFile("kept", "new content");
    writeFile("kept", "old content", 0, dst);
    writeFile("link", "x");
    view.fileButtons = {FILE_YES, FILE_YES};
    fs::remove(src / "link");
    fs::create_symlink("kept", src / "link");
    writeFile("link", "an old file where a link comes", 0, dst);
    DiskSteps disk;
    run(MODE_COPY);
    ASSERT_TRUE(state().failures.empty());
    EXPECT_EQ(readFile(dst / "kept"), "new content");
    const long flushed = disk.indexOf(DiskStep::FilesystemFlushed);
    const long replaced = disk.indexOf(DiskStep::Replaced, "kept");
    ASSERT_GE(flushed, 0);
    EXPECT_LT(flushed, replaced);
    // Files are flushed together, not one by one.
    EXPECT_EQ(disk.indexOf(DiskStep::FileFlushed), -1);
}

// Names come only after a flush that put their data on the disk: a power
// cut then leaves no name on a file whose data did not make it.
TEST_F(Durability, EveryNewNameFollowsAFlushOfItsData)
{
    for (int i = 0; i < 300; ++i)
        writeFile("d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::string(100 + i, 'x'));
    DiskSteps disk;
    run(MODE_COPY);
    ASSERT_TRUE(state().failures.empty());
    const long firstName = disk.indexOf(DiskStep::Committed);
    ASSERT_GE(firstName, 0);
    EXPECT_TRUE(disk.flushBetween(-1, firstName)) << "a name came before any flush";
    EXPECT_LT(std::count_if(disk.steps().begin(), disk.steps().end(),
                            [](const Step& s) { return s.step == DiskStep::FilesystemFlushed; }),
              10)
        << "flushed file by file";
}

// A move into another filesystem, with more files than one batch holds.
class MoveAcrossFilesystems : public TransferTest {
protected:
    MoveAcrossFilesystems() : other_(root / "other", "64m") {}
    bool mounted() const { return other_.mounted(); }
    fs::path out() const { return root / "other"; }

private:
    ScratchFilesystem other_;
};

TEST_F(MoveAcrossFilesystems, EverySourceGoesOnlyAfterItsCopyIsOnDisk)
{
    if (!mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    constexpr int kFiles = 5000;  // more than one batch
    for (int i = 0; i < kFiles; ++i)
        writeFile("d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i));
    writeFile("replaced", "moved over");
    writeFile("replaced", "old", 0, out());
    view.fileButtons = {FILE_YES};
    DiskSteps disk;
    run(MODE_MOVE, src, out());
    ASSERT_TRUE(state().failures.empty());
    EXPECT_EQ(readFile(out() / "replaced"), "moved over");
    EXPECT_EQ(readFile(out() / "d3" / "f10"), "10");
    EXPECT_FALSE(fs::exists(src / "d3" / "f10"));

    int removed = 0;
    for (std::size_t i = 0; i < disk.steps().size(); ++i) {
        const Step& step = disk.steps()[i];
        if (step.step != DiskStep::SourceRemoved)
            continue;
        ++removed;
        long committed = disk.indexOf(DiskStep::Committed, step.name);
        if (committed < 0)
            committed = disk.indexOf(DiskStep::Replaced, step.name);
        ASSERT_GE(committed, 0) << step.name;
        ASSERT_TRUE(disk.flushBetween(committed, static_cast<long>(i))) << step.name << " removed before a flush";
    }
    EXPECT_EQ(removed, kFiles + 1);
    EXPECT_GE(std::count_if(disk.steps().begin(), disk.steps().end(),
                            [](const Step& s) { return s.step == DiskStep::FilesystemFlushed; }),
              2);
}

TEST_F(MoveAcrossFilesystems, ASourceChangedAfterItsCopyIsKept)
{
    if (!mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    setWorkerCountOverride(0);
    writeFile("log", "first line\n");
    writeFile("other", "o");
    // The first file's copy has ended when it is counted down; its source
    // is removed only once its name is on the disk, at the end of the run.
    view.onEvents = [&, appended = false]() mutable {
        if (!appended && !view.percents.empty()) {
            writeFile("log", "first line\nsecond line\n");
            appended = true;
        }
    };
    run(MODE_MOVE, src, out());
    ASSERT_EQ(state().failures.totalCount(), 1u);
    EXPECT_EQ(state().failures.entries()[0].path, src / "log");
    EXPECT_EQ(state().failures.entries()[0].error, fso::FsError::ChangedWhileCopied);
    EXPECT_EQ(readFile(src / "log"), "first line\nsecond line\n");
    EXPECT_FALSE(fs::exists(src / "other"));
}

// --- what a killed run leaves, and the next run removes --------------------------

std::vector<std::string> hiddenTemporaries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().native().rfind(".vantro-", 0) == 0)
            names.push_back(entry.path().filename().native());
    return names;
}

// Copies a large file in a child process that is killed in the middle of
// it, on a filesystem without unnamed files: its hidden temporary stays.
void killACopyHalfway(const fs::path& source, const fs::path& dest)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fso::setUnnamedFilesForTesting(false);
        const fso::CopySettings settings{};
        fso::copyFile(placeAt(source), placeAt(dest), [&](off_t) {
            static bool told = false;
            if (!told && ::write(ready[1], "x", 1) == 1)
                told = true;
            ::pause();
            return true;
        }, settings);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(Durability, TheNextRunRemovesWhatAKilledRunLeftUnderTemporaryNames)
{
    writeLargeFile(src / "large", 16 << 20);
    writeFile("old", "old", 0, dst);
    writeFile(".vantro-notours.tmp", "a user's file of a similar name", 0, dst);
    killACopyHalfway(src / "large", dst / "large");
    ASSERT_EQ(hiddenTemporaries(dst).size(), 2u) << "the killed copy left its temporary";

    run(MODE_COPY);
    EXPECT_EQ(hiddenTemporaries(dst), std::vector<std::string>{".vantro-notours.tmp"});
    EXPECT_EQ(readFile(dst / "large"), readFile(src / "large"));
    EXPECT_EQ(readFile(dst / "old"), "old");
}

TEST_F(Durability, WithoutUnnamedFilesACompleteCopyLeavesNoTemporary)
{
    fso::setUnnamedFilesForTesting(false);
    writeLargeFile(src / "large", 8 << 20);
    writeFile("small", "s");
    writeFile("small", "old", 0, dst);
    view.fileButtons = {FILE_YES};
    run(MODE_COPY);
    fso::setUnnamedFilesForTesting(true);
    EXPECT_TRUE(state().failures.empty());
    EXPECT_TRUE(hiddenTemporaries(dst).empty());
    EXPECT_EQ(readFile(dst / "small"), "s");
    EXPECT_EQ(readFile(dst / "large"), readFile(src / "large"));
}

} // namespace
} // namespace vantro::test
