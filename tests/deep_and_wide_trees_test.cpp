// Trees deeper than a path can reach, made and read one folder at a time:
// they arrive whole, their hard links stay one file, and a folder moved out
// of one leads the walk nowhere. And how many descriptors a run holds open
// in a deep tree and among many sibling folders.

#include "durable_run.h"
#include "file_system_object.h"
#include "link_safety_fixture.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace vantro::test {
namespace {

// --- trees beyond the reach of a path ------------------------------------------

std::string contentAt(int folder, const std::string& name)
{
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string content;
    char buffer[4096];
    ssize_t length = 0;
    while (file.get() >= 0 && (length = ::read(file.get(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(length));
    return content;
}

// treeOf, one folder at a time: a path from the top would be too long.
void readTreeAt(int folder, const std::string& prefix, Tree& tree)
{
    for (const std::string& name : namesAt(folder)) {
        const std::string relative = prefix.empty() ? name : prefix + '/' + name;
        struct stat st {};
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (S_ISDIR(st.st_mode)) {
            tree[relative] = "<dir>";
            Descriptor sub(openFolderAt(folder, name));
            readTreeAt(sub.get(), relative, tree);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlinkat(folder, name.c_str(), target, sizeof target);
            tree[relative] = "-> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
        } else {
            tree[relative] = contentAt(folder, name);
        }
    }
}

Tree deepTreeOf(const fs::path& folder)
{
    Tree tree;
    Descriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    readTreeAt(top.get(), "", tree);
    return tree;
}

std::string levelName(int level, std::size_t nameLength)
{
    std::string name = std::to_string(level) + "-";
    name.resize(nameLength, 'n');
    return name;
}

// A chain of folders below top, each made relative to the one above it, with
// a file at every fileEvery'th level (the top included). Returns the number
// of files.
int makeDeepTree(const fs::path& top, int levels, std::size_t nameLength, int fileEvery)
{
    int files = 0;
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level <= levels && folder >= 0; ++level) {
        if (level % fileEvery == 0 || level == levels) {
            const std::string content = "level " + std::to_string(level);
            Descriptor file(::openat(folder, ("file" + std::to_string(level)).c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            EXPECT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
            ++files;
        }
        if (level == levels)
            break;
        const std::string name = levelName(level, nameLength);
        EXPECT_EQ(::mkdirat(folder, name.c_str(), 0755), 0) << "level " << level;
        const int next = openFolderAt(folder, name);
        ::close(folder);
        folder = next;
    }
    if (folder >= 0)
        ::close(folder);
    return files;
}

// The bottom folder of a tree that makeDeepTree made.
int openBottom(const fs::path& top, int levels, std::size_t nameLength)
{
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && folder >= 0; ++level) {
        const int next = openFolderAt(folder, levelName(level, nameLength));
        ::close(folder);
        folder = next;
    }
    return folder;
}

// --- a tree deeper than a path can reach ------------------------------------------

// 24 levels of 250-byte names: over 6,000 bytes, past PATH_MAX (4,096).
constexpr int kDeepLevels = 24;
constexpr std::size_t kLongName = 250;

class TreeDeeperThanPathMax : public LinkSafetyTest, public ::testing::WithParamInterface<TransferMode> {};

TEST_P(TreeDeeperThanPathMax, ArrivesWhole)
{
    const TransferMode mode = GetParam();
    const int files = makeDeepTree(src, kDeepLevels, kLongName, 5);
    const Tree before = deepTreeOf(src);
    std::size_t longest = 0;
    for (const auto& entry : before)
        longest = std::max(longest, (src / entry.first).native().size());
    ASSERT_GT(longest, std::size_t{PATH_MAX});

    run(mode);

    EXPECT_EQ(deepTreeOf(dst), before);
    Tree foldersOnly;
    for (const auto& [path, content] : before)
        if (content == "<dir>")
            foldersOnly[path] = content;
    EXPECT_EQ(deepTreeOf(src), mode == MODE_COPY ? before : foldersOnly);
    EXPECT_EQ(state().totalFiles, files);
    EXPECT_TRUE(state().failures.empty()) << describeFailure(state().failures.entries().front());
    EXPECT_EQ(view.percents.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(CopyAndMove, TreeDeeperThanPathMax, ::testing::Values(MODE_COPY, MODE_MOVE),
                         [](const auto& info) { return std::string(modeName(info.param)); });

// Far down a deep tree the walk lets go of a folder while it walks its
// subfolder, and takes it back through the subfolder's "..". Here the
// subfolder is moved out of IN meanwhile: its ".." is then a folder outside,
// which must not be taken for the one let go of.
TEST_F(LinkSafetyTest, AFolderMovedOutOfADeepTreeLeadsTheWalkNowhere)
{
    fs::path parent;
    for (int level = 0; level < 36; ++level)
        parent /= "d";
    writeFile(parent / "d" / "d" / "d" / "bottom", "bottom");
    writeFile(parent / "zz" / "own", "IN's own");
    writeFile("zz/secret", "outside's own", 0, outside);
    const Tree outsideBefore = treeOf(outside);
    bool moved = false;
    view.onEvents = [&] {
        if (moved || !fs::exists(dst / parent / "d" / "d"))
            return;
        fs::rename(src / parent / "d", outside / "d");
        moved = true;
    };

    run(MODE_COPY);

    ASSERT_TRUE(moved);
    EXPECT_FALSE(fs::exists(dst / parent / "zz" / "secret")) << "walked on outside IN";
    EXPECT_TRUE(hasFailure(FailedStep::ListFolder, src / parent));
    fs::rename(outside / "d", src / parent / "d");
    EXPECT_EQ(treeOf(outside), outsideBefore);
}

struct HardLinkCase {
    const char* name;
    int levels;
    std::size_t nameLength;
};

class HardLinksAtTheBottom : public LinkSafetyTest, public ::testing::WithParamInterface<HardLinkCase> {};

// The second name is linked to the first one's copy, which is found again
// by the path of its folder below OUT.
TEST_P(HardLinksAtTheBottom, StayOneFile)
{
    const HardLinkCase& c = GetParam();
    makeDeepTree(src, c.levels, c.nameLength, c.levels);
    const std::string first = "file" + std::to_string(c.levels);
    {
        Descriptor bottom(openBottom(src, c.levels, c.nameLength));
        ASSERT_EQ(::linkat(bottom.get(), first.c_str(), bottom.get(), "second", 0), 0);
    }

    run(MODE_COPY);

    EXPECT_TRUE(state().failures.empty());
    Descriptor bottom(openBottom(dst, c.levels, c.nameLength));
    struct stat a {}, b {};
    ASSERT_EQ(::fstatat(bottom.get(), first.c_str(), &a, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstatat(bottom.get(), "second", &b, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "copied as two files";
    EXPECT_EQ(a.st_nlink, 2u);
}

INSTANTIATE_TEST_SUITE_P(Depths, HardLinksAtTheBottom,
                         ::testing::Values(HardLinkCase{"ShallowTree", 3, 10},
                                           HardLinkCase{"DeeperThanPathMax", kDeepLevels, kLongName}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- open descriptors ----------------------------------------------------------------

// Beside two folders a level on the current path: the workers' own files and
// a folder being listed.
constexpr int kFewDescriptors = 2 * kTestWorkers + 8;

// The trees here have thousands of folders: on a tmpfs of their own where
// possible, so that a busy disk does not make the run slow.
class OpenDescriptors : public LinkSafetyTest {
protected:
    OpenDescriptors()
    {
        if (!fast_.mounted())
            return;
        in = root / "fast" / "src";
        out = root / "fast" / "dst";
        fs::create_directories(in);
        fs::create_directories(out);
    }

    // The most descriptors open at any event point of a run, beyond those
    // open before it; every tenth point is looked at.
    int mostOpenDuring(TransferMode mode)
    {
        const int before = openDescriptors();
        int most = 0;
        const auto previous = view.onEvents;
        view.onEvents = [&] {
            if (view.eventPoints % 10 == 0)
                most = std::max(most, openDescriptors() - before);
            if (previous)
                previous();
        };
        run(mode, in, out);
        view.onEvents = previous;
        EXPECT_EQ(openDescriptors(), before) << "descriptors left open after the run";
        return most;
    }

    ScratchFilesystem fast_{root / "fast", "64m"};
    fs::path in = src;
    fs::path out = dst;
};

// The walk's own hold on a deep tree: two folders a level for the levels
// near the root, and only the current ones below; the files, each waiting
// for its name, are held within the batches' own budget.
TEST_F(OpenDescriptors, ADeepTreeHoldsOnlyTheLevelsNearTheRoot)
{
    constexpr int kLevels = 300;
    constexpr int kLevelsHeldOpen = 32;
    const Tree before = [&] {
        makeDeepTree(in, kLevels, 1, kLevels);
        return deepTreeOf(in);
    }();
    for (const TransferMode mode : {MODE_COPY, MODE_MOVE}) {
        SCOPED_TRACE(modeName(mode));
        Descriptor top(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        removeEverythingAt(top.get());
        const int most = mostOpenDuring(mode);
        EXPECT_LE(most, 2 * (kLevelsHeldOpen + 2) + kFewDescriptors);
        EXPECT_TRUE(state().failures.empty());
        EXPECT_EQ(deepTreeOf(out), before);
    }
}

// Holds the copy of the file of that name in the test's runs just before it
// gets its name, until released, as a large file would keep its worker.
class HeldFile {
public:
    explicit HeldFile(std::string name) : name_(std::move(name))
    {
        state().options.diskSteps = [this](fso::DiskStep, const std::string& name) {
            if (name != name_)
                return;
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
        };
    }
    ~HeldFile()
    {
        release();
        state().options.diskSteps = {};
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    std::string name_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

std::string siblingName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "s%04d", i);
    return name;
}

constexpr int kSiblings = 1500;

// The workers keep up to 16 files each in flight, each with its two folders.
constexpr int kPoolHolds = 2 * 16 * kTestWorkers;

// Copies waiting for their names hold their files and folders; so do their
// folders, until their attributes come after those names. That is bounded by
// the batches, which are bounded by the limit of open files, never by the tree.
TEST_F(OpenDescriptors, ManySiblingFoldersEachWithAFileHoldNoMoreThanTheBatches)
{
    for (int i = 0; i < kSiblings; ++i)
        writeFile(siblingName(i) + "/f", "f", 0, in);
    const int batches = static_cast<int>(3 * batchDescriptors());
    EXPECT_LE(mostOpenDuring(MODE_COPY), kFewDescriptors + kPoolHolds + std::min(batches, 4 * kSiblings));
    EXPECT_TRUE(state().failures.empty());
}

// Empty folders walked while the file before them is still being copied:
// what is left to do in each once that file has ended must not keep the
// folder open meanwhile.
TEST_F(OpenDescriptors, EmptySiblingFoldersBehindAFileUnderWayHoldFew)
{
    writeFile("a/held", "held", 0, in);
    for (int i = 0; i < kSiblings; ++i)
        fs::create_directories(in / siblingName(i));
    HeldFile held("held");
    view.onEvents = [&] {
        if (fs::exists(out / siblingName(kSiblings - 1)))
            held.release();
    };
    EXPECT_LE(mostOpenDuring(MODE_COPY), kFewDescriptors);
    EXPECT_EQ(readFile(out / "a" / "held"), "held");
    EXPECT_TRUE(state().failures.empty());
}

} // namespace
} // namespace vantro::test
