// The turns that the copies take for a folder's entries where each change
// is a round trip: one change a folder at a time, and none begun once the
// run is stopping.

#include "file_system_object.h"
#include "folder_turns.h"
#include "test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace vantro::test {
namespace {

using FolderTurnsTest = TransferTest;

fso::FolderRef openFolder(const fs::path& path)
{
    fso::FolderRef folder;
    EXPECT_FALSE(fso::openRootFolder(path, folder));
    return folder;
}

TEST_F(FolderTurnsTest, WorkersInOneFolderChangeItOneAtATime)
{
    const fso::FolderRef folder = openFolder(dst);
    fso::FolderTurns turns([] { return false; });
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker)
        workers.emplace_back([&] {
            for (int change = 0; change < 200; ++change) {
                const fso::FolderTurns::Turn turn = turns.take(*folder);
                ASSERT_TRUE(turn);
                const int now = ++inside;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                --inside;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(most.load(), 1);
}

TEST_F(FolderTurnsTest, TwoFoldersAreChangedAtOnce)
{
    fs::create_directory(dst / "a");
    fs::create_directory(dst / "b");
    const fso::FolderRef a = openFolder(dst / "a");
    const fso::FolderRef b = openFolder(dst / "b");
    fso::FolderTurns turns([] { return false; });
    const fso::FolderTurns::Turn inA = turns.take(*a);
    const fso::FolderTurns::Turn inB = turns.take(*b);
    EXPECT_TRUE(inA);
    EXPECT_TRUE(inB);
}

// A worker waiting for a folder that another one is changing gives up once
// the run stops, without waiting for that change to end.
TEST_F(FolderTurnsTest, AStopEndsTheWaitOfEveryWorkerWithoutItsTurn)
{
    const fso::FolderRef folder = openFolder(dst);
    std::atomic<bool> stopped{false};
    fso::FolderTurns turns([&stopped] { return stopped.load(); });
    const fso::FolderTurns::Turn held = turns.take(*folder);
    ASSERT_TRUE(held);
    std::atomic<int> gaveUp{0};
    std::vector<std::thread> waiters;
    for (int waiter = 0; waiter < 4; ++waiter)
        waiters.emplace_back([&] {
            if (!turns.take(*folder))
                ++gaveUp;
        });
    stopped = true;
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(gaveUp.load(), 4);
}

TEST_F(FolderTurnsTest, NoChangeBeginsOnceTheRunIsStopping)
{
    const fso::FolderRef folder = openFolder(dst);
    fso::FolderTurns turns([] { return true; });
    EXPECT_FALSE(turns.take(*folder));
}

TEST_F(FolderTurnsTest, WithoutTurnsEveryChangeGoesAtOnce)
{
    const fso::FolderRef folder = openFolder(dst);
    EXPECT_TRUE(fso::takeTurn(nullptr, *folder));
    EXPECT_TRUE(fso::takeTurn(nullptr, *folder));
}

// A copy under a temporary name that a stop reaches before one of its
// turns leaves nothing behind: neither the temporary nor its name.
struct StopCase {
    const char* name;
    int turnsBeforeTheStop;  // the temporary name's, then the name's
};

class StopBeforeATurn : public TransferTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBeforeATurn, LeavesNothingInTheFolder)
{
    fso::setUnnamedFilesForTesting(false);
    writeFile("a.txt", "the data");
    int turnsAsked = 0;
    fso::FolderTurns turns([&] { return turnsAsked++ >= GetParam().turnsBeforeTheStop; });
    fso::CopySettings settings;
    settings.flushEachFile = true;
    settings.folderTurns = &turns;
    const std::error_code error =
        fso::copyFile(placeAt(src / "a.txt"), placeAt(dst / "a.txt"), {}, settings, fso::EntryKind::Unknown,
                      fso::Replace::No);
    fso::setUnnamedFilesForTesting(true);
    EXPECT_EQ(error, fso::FsError::Cancelled);
    EXPECT_TRUE(namesIn(dst).empty()) << firstFew(namesIn(dst));
    EXPECT_EQ(turnsAsked, GetParam().turnsBeforeTheStop + 1);
}

INSTANTIATE_TEST_SUITE_P(, StopBeforeATurn,
                         ::testing::Values(StopCase{"BeforeItsTemporaryName", 0}, StopCase{"BeforeItsName", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
