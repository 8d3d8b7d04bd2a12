// A batch of copies that takes its names when memory has run out: in a child
// of its own, whose address space is limited (RLIMIT_AS) and then filled up
// but for the room given, the batch is named on the run's own threads. Each
// file is then named and told, or discarded and told as failed for lack of
// memory; never named and untold, never told and not named; and the program
// goes on.

#include "items_in_order.h"
#include "memory_budget.h"
#include "name_batches.h"
#include "parallel_steps.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <malloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantro::test {
namespace {
namespace batch_naming {  // apart from the other tests of one unity build

using namespace std::chrono_literals;

constexpr int kFolders = 3;
constexpr int kFilesPerFolder = 100;
constexpr int kNamingThreads = 4;
constexpr std::size_t kRoomForEverything = 1'000'000;  // descriptors: the batch seals only at the end
constexpr int kProblemsFound = 1;

// What the room left lets the naming do.
enum class Expected { NothingNamed, Either, EverythingNamed };

// The room left after memory was filled up: from bytesLeft to upTo (the
// same where 0), in steps, a child for each.
struct MemoryCase {
    const char* name;
    std::size_t bytesLeft;
    Expected expected;
    std::size_t upTo = 0;
    std::size_t step = 1;
};

struct Outcome {
    int toldDone = 0;
    int toldFailed = 0;
    ItemOutcome outcome = ItemOutcome::Skipped;
    FailedStep step = FailedStep::CopyFile;
    std::error_code error;
};

class ToldItems : public RunJournal {
public:
    void itemDone(ItemOutcome outcome, const std::string& sourcePath) override
    {
        Outcome& told = outcomes[sourcePath];
        ++told.toldDone;
        told.outcome = outcome;
    }
    std::map<std::string, Outcome> outcomes;
};

// Memory taken until none is left, but for one block of the room given,
// which is let go last. The limit is the address space in use now and the
// room, so that no arena, heap or mapping can grow past it.
class MemoryFilledUp {
public:
    explicit MemoryFilledUp(std::size_t bytesLeft)
    {
        taken_.reserve(1 << 20);
        ::getrlimit(RLIMIT_AS, &before_);
        const rlimit limited{addressSpaceInUse() + bytesLeft + (std::size_t{8} << 20), before_.rlim_max};
        ::setrlimit(RLIMIT_AS, &limited);
        void* room = bytesLeft ? std::malloc(bytesLeft) : nullptr;
        for (const std::size_t size : {std::size_t{1} << 20, std::size_t{1} << 16, std::size_t{1} << 12,
                                       std::size_t{1} << 8, std::size_t{32}, std::size_t{8}})
            for (void* block; taken_.size() < taken_.capacity() && (block = std::malloc(size));)
                taken_.push_back(block);
        std::free(room);
    }
    ~MemoryFilledUp()
    {
        for (void* block : taken_)
            std::free(block);
        ::setrlimit(RLIMIT_AS, &before_);
    }

private:
    static std::size_t addressSpaceInUse()
    {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }

    std::vector<void*> taken_;
    rlimit before_{};
};

std::string contentOf(int folder, int file)
{
    return "folder " + std::to_string(folder) + " file " + std::to_string(file);
}

fs::path relativeOf(int folder, int file)
{
    return fs::path("d" + std::to_string(folder)) / ("f" + std::to_string(file));
}

// IN with its files, OUT on a filesystem of its own, so that a move copies.
class Trees {
public:
    Trees()
    {
        char pattern[] = "/tmp/vantro-naming-XXXXXX";
        root_ = ::mkdtemp(pattern);
        in = root_ / "in";
        out = root_ / "out";
        fs::create_directories(out);
        mounted_ = ::mount("vantro-test", out.c_str(), "tmpfs", 0, "size=64m") == 0;
        for (int folder = 0; folder < kFolders; ++folder) {
            fs::create_directories(in / relativeOf(folder, 0).parent_path());
            fs::create_directories(out / relativeOf(folder, 0).parent_path());
            for (int file = 0; file < kFilesPerFolder; ++file)
                std::ofstream(in / relativeOf(folder, file)) << contentOf(folder, file);
        }
    }
    ~Trees()
    {
        if (mounted_)
            ::umount2(out.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    bool mounted() const { return mounted_; }

    fs::path in;
    fs::path out;

private:
    fs::path root_;
    bool mounted_ = false;
};

fso::FolderRef opened(const fs::path& folder)
{
    fso::FolderRef ref;
    if (const std::error_code error = fso::openRootFolder(folder, ref))
        throw std::system_error(error, folder.native());
    return ref;
}

// Every file of IN copied, or moved, into OUT, each waiting for its name
// in one batch, and each folder waiting for its attributes after them.
void handOverEveryFile(NameBatches& batches, ItemsInOrder& items, const Trees& trees, bool move,
                       const fso::CopySettings& settings)
{
    const fso::ChunkHook goOn = [](off_t) { return true; };
    for (int folder = 0; folder < kFolders; ++folder) {
        const fs::path folderPath = relativeOf(folder, 0).parent_path();
        const fso::FolderRef source = opened(trees.in / folderPath);
        const fso::FolderRef dest = opened(trees.out / folderPath);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const fso::Place from{source, relativeOf(folder, file).filename()};
            const fso::Place to{dest, from.name};
            std::unique_ptr<fso::FinishedCopy> unnamed;
            fso::SourceState copied;
            bool sourceLeft = false;
            const std::error_code error =
                move ? fso::moveFile(from, to, goOn, settings, fso::Replace::No, sourceLeft, copied, &unnamed)
                     : fso::copyFile(from, to, goOn, settings, fso::EntryKind::Unknown, fso::Replace::No, &copied,
                                     &unnamed);
            if (error || !unnamed)
                throw std::system_error(error, "no copy waits for its name: " + from.name);
            batches.add({items.reserve(), (trees.in / relativeOf(folder, file)).native(),
                         move ? FailedStep::MoveFile : FailedStep::CopyFile, std::move(unnamed),
                         move ? std::optional<fso::Place>(from) : std::nullopt, copied,
                         move ? ItemOutcome::Moved : ItemOutcome::Copied});
        }
        const std::string sourcePath = (trees.in / folderPath).native();
        batches.add(NameBatches::Folder{items.reserve(), (trees.out / folderPath).native(), source, dest, sourcePath,
                                        std::nullopt});
    }
}

// What each file's end says against where it is; a line for each that
// disagrees.
std::vector<std::string> disagreements(const std::map<std::string, Outcome>& told, const Trees& trees, bool move,
                                       Expected expected)
{
    std::vector<std::string> lines;
    const auto disagree = [&lines](const fs::path& path, const std::string& what) {
        lines.push_back(path.native() + ": " + what);
    };
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const fs::path source = trees.in / relativeOf(folder, file);
            const fs::path copy = trees.out / relativeOf(folder, file);
            const auto found = told.find(source.native());
            const Outcome end = found == told.end() ? Outcome{} : found->second;
            const bool named = fs::exists(copy);
            const bool sourceThere = fs::exists(source);
            if (end.toldDone + end.toldFailed != 1)
                disagree(source, "told " + std::to_string(end.toldDone + end.toldFailed) + " times");
            else if (named && readFile(copy) != contentOf(folder, file))
                disagree(copy, "named with other content");
            else if (end.toldDone && (!named || sourceThere == move))
                disagree(source, named ? "told done, its source left" : "told done, not named");
            else if (end.toldFailed && end.error != std::errc::not_enough_memory)
                disagree(source, "failed for another reason: " + end.error.message());
            else if (end.toldFailed && named && !(move && sourceThere && end.step == FailedStep::MoveFile))
                disagree(source, "named, told as failed");
            else if (end.toldFailed && !sourceThere)
                disagree(source, "told as failed, its source gone");
            if (expected == Expected::NothingNamed && named)
                disagree(copy, "named without memory to note it");
            if (expected == Expected::EverythingNamed && !end.toldDone)
                disagree(source, "not named with room to spare");
        }
        for (const std::string& name : namesIn(trees.out / relativeOf(folder, 0).parent_path()))
            if (isHiddenTemporary(name))
                disagree(trees.out / name, "a temporary left");
    }
    return lines;
}

// In the child: the batch named within the room given; what each file's end
// says written to standard error where it disagrees with the trees.
int nameOneBatchWithin(const MemoryCase& room, bool move)
{
    ::mallopt(M_ARENA_MAX, 1);  // the naming threads take from the memory filled up
    Trees trees;
    fso::CopySettings settings;
    settings.umask = fso::currentUmask();
    RunResult result;
    ToldItems journal;
    result.journal = &journal;
    {
        ItemsInOrder items(result);
        NameBatches batches(opened(trees.out), trees.out.native(), settings, kNamingThreads, kRoomForEverything,
                            items);
        handOverEveryFile(batches, items, trees, move, settings);
        {
            MemoryFilledUp filled(room.bytesLeft);
            batches.requestEnd();
            while (!batches.waitIdle(10ms)) {
            }
        }
        for (const TransferFailure& failure : batches.takeFailures())
            result.failures.record(failure.step, failure.path, failure.error);
        items.tellRest();
    }
    for (const TransferFailure& failure : result.failures.entries()) {
        Outcome& told = journal.outcomes[failure.path.native()];
        ++told.toldFailed;
        told.step = failure.step;
        told.error = failure.error;
    }
    const std::vector<std::string> lines = disagreements(journal.outcomes, trees, move, room.expected);
    for (const std::string& line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    return lines.empty() ? 0 : kProblemsFound;
}

class NamingWithoutMemory : public ::testing::TestWithParam<std::tuple<bool, MemoryCase>> {};

TEST_P(NamingWithoutMemory, EachFileIsNamedAndToldOrDiscardedAndToldAsFailed)
{
    if (builtWithAddressSanitizer())
        GTEST_SKIP() << "AddressSanitizer's shadow memory needs terabytes of address space";
    if (!Trees().mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
    const auto [move, rooms] = GetParam();
    // A fresh process: no arena of an earlier test has room to spare.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::size_t bytes = rooms.bytesLeft; bytes <= std::max(rooms.upTo, rooms.bytesLeft); bytes += rooms.step) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes left");
        MemoryCase room = rooms;
        room.bytesLeft = bytes;
        EXPECT_EXIT(std::_Exit(nameOneBatchWithin(room, move)), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    , NamingWithoutMemory,
    ::testing::Combine(::testing::Values(false, true),
                       ::testing::Values(MemoryCase{"NothingLeft", 0, Expected::NothingNamed},
                                         MemoryCase{"Left4To20KB", 4 << 10, Expected::Either, 20 << 10, 512},
                                         MemoryCase{"Left1MB", 1 << 20, Expected::Either},
                                         MemoryCase{"Left16MB", 16 << 20, Expected::EverythingNamed})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) ? "Move" : "Copy") + std::get<1>(info.param).name;
    });

// The naming threads' pool: a step that throws ends no thread, every other
// step of the job still runs, and the caller hears of it once they have.
TEST(NamingThreads, AStepThatRunsOutOfMemoryLeavesTheOthersToRun)
{
    constexpr std::size_t kSteps = 64;
    ParallelSteps pool(kNamingThreads);
    std::vector<std::atomic<int>> ran(kSteps);
    const ParallelSteps::Step step = [&ran](std::size_t i) {
        ++ran[i];
        if (i % 16 == 3)
            throw std::bad_alloc();
    };
    EXPECT_THROW(pool.run(kSteps, step), std::bad_alloc);
    for (std::size_t i = 0; i < kSteps; ++i)
        EXPECT_EQ(ran[i], 1) << "step " << i;
    EXPECT_NO_THROW(pool.run(kSteps, [&ran](std::size_t i) { ++ran[i]; }));
    for (std::size_t i = 0; i < kSteps; ++i)
        EXPECT_EQ(ran[i], 2) << "step " << i;
}

} // namespace batch_naming
} // namespace
} // namespace vantro::test
