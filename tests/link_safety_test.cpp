#include "confirmation.h"
#include "file_system_object.h"
#include "durable_run.h"
#include "test_support.h"
#include "worker_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantro::test {
namespace {

using Tree = std::map<std::string, std::string>;

RunRecord& state()
{
    return lastRun();
}

FailedStep fileStepOf(TransferMode mode)
{
    return mode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
}

const char* modeName(TransferMode mode)
{
    return mode == MODE_COPY ? "copy" : "move";
}

bool isRealFolder(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_directory(fs::symlink_status(path, ignored));
}

bool isLinkTo(const fs::path& path, const fs::path& target)
{
    std::error_code ignored;
    return fs::is_symlink(fs::symlink_status(path, ignored)) && fs::read_symlink(path, ignored) == target;
}

const TransferFailure* failureOf(FailedStep step, const fs::path& path)
{
    for (const TransferFailure& failure : state().failures.entries())
        if (failure.step == step && failure.path == path)
            return &failure;
    return nullptr;
}

bool hasFailure(FailedStep step, const fs::path& path)
{
    return failureOf(step, path) != nullptr;
}

// --- descriptors and trees beyond the reach of a path ---------------------------

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int openFolderAt(int parent, const std::string& name)
{
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> namesAt(int folder)
{
    std::vector<std::string> names;
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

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

void removeEverythingAt(int folder)
{
    for (const std::string& name : namesAt(folder)) {
        struct stat st {};
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (S_ISDIR(st.st_mode)) {
            {
                Descriptor sub(openFolderAt(folder, name));
                removeEverythingAt(sub.get());
            }
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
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

// A transfer test whose trees may lie past the reach of a full path, or
// hold a link out of them: everything below the temporary root is removed
// one folder at a time, never through a link, before the base class removes
// the root itself.
class LinkSafetyTest : public TransferTest {
protected:
    LinkSafetyTest() { fs::create_directory(outside); }
    ~LinkSafetyTest() override
    {
        Descriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        removeEverythingAt(top.get());
    }

    // A folder outside both trees, where a link may lead.
    const fs::path outside = root / "outside";
};

// --- the earlier backup that unchanged files are linked to -------------------------

// The earlier backup swapped for a link to a folder outside OUT, whose file
// looks unchanged: no file of the run becomes a name of that outside file.
// Each folder below it is walked the same way, without following links.
TEST_F(LinkSafetyTest, AnEarlierBackupSwappedForALinkIsNotLinkedTo)
{
    writeFile("same.txt", "same", 1'600'000'000);
    writeFile("sub/same.txt", "same", 1'600'000'000);
    writeFile("same.txt", "same", 1'600'000'000, outside);
    writeFile("sub/same.txt", "same", 1'600'000'000, outside);
    fs::create_directory_symlink(outside, dst / "20200101");
    for (const char* day : {"20200102", "20200103", "20200104"})
        fs::create_directory(dst / day);
    fs::create_directory_symlink(outside / "sub", dst / "20200103/sub");
    for (const auto& [earlier, today] : {std::pair{"20200101", "20200102"}, std::pair{"20200103", "20200104"}}) {
        lastRun().options.linkFrom = dst / earlier;
        run(MODE_COPY, src, dst / today);
        EXPECT_EQ(lastRun().linkedFiles, 0) << earlier;
        EXPECT_EQ(treeOf(dst / today), treeOf(src));
    }
    for (const char* name : {"same.txt", "sub/same.txt"})
        EXPECT_EQ(fs::hard_link_count(outside / name), 1u) << name;
}

// --- a link at the destination where a folder goes ----------------------------------

struct LinkedDestinationCase {
    const char* name;
    TransferMode mode;
    int folderButton;  // what the user would press, had a question come
};

class LinkedDestinationFolder : public LinkSafetyTest,
                                public ::testing::WithParamInterface<LinkedDestinationCase> {};

TEST_P(LinkedDestinationFolder, IsNeverWrittenThroughWhateverTheAnswer)
{
    const LinkedDestinationCase& c = GetParam();
    writeFile("top", "top");
    writeFile("sub/same", "from IN");
    writeFile("sub/other", "other from IN");
    writeFile("sub/deeper/below", "below from IN");
    writeFile("same", "outside's own", 0, outside);
    writeFile("deeper/below", "outside's own below", 0, outside);
    fs::create_directory_symlink(outside, dst / "sub");
    const Tree outsideBefore = treeOf(outside);
    const Tree sourceBefore = treeOf(src);
    view.folderButtons = {c.folderButton, c.folderButton, c.folderButton};

    run(c.mode);

    EXPECT_TRUE(view.folderQuestions.empty());
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_TRUE(isLinkTo(dst / "sub", outside));
    EXPECT_EQ(readFile(dst / "top"), "top");
    ASSERT_FALSE(state().failures.empty());
    const TransferFailure& first = state().failures.entries().front();
    EXPECT_EQ(first.step, FailedStep::CreateFolder);
    EXPECT_EQ(first.path, dst / "sub");
    EXPECT_EQ(first.error, fso::FsError::NotAFolder);
    // The folder is the one failure: nothing inside it is tried.
    EXPECT_EQ(state().failures.totalCount(), 1u);
    for (const char* file : {"sub/same", "sub/other", "sub/deeper/below"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(readFile(src / file), sourceBefore.at(file));
    }
    EXPECT_EQ(state().remainingFiles, 0);
    EXPECT_EQ(view.percents.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    CopyAndMove, LinkedDestinationFolder,
    ::testing::Values(LinkedDestinationCase{"CopyYes", MODE_COPY, FOLDER_YES},
                      LinkedDestinationCase{"CopyAll", MODE_COPY, FOLDER_ALL},
                      LinkedDestinationCase{"CopyNo", MODE_COPY, FOLDER_NO},
                      LinkedDestinationCase{"MoveYes", MODE_MOVE, FOLDER_YES},
                      LinkedDestinationCase{"MoveAll", MODE_MOVE, FOLDER_ALL},
                      LinkedDestinationCase{"MoveNo", MODE_MOVE, FOLDER_NO}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a destination folder swapped for a link during the run ---------------------

struct SwappedDestinationCase {
    const char* name;
    TransferMode mode;
    int workers;
    bool otherFilesystem;  // OUT on a filesystem of its own: a move copies, then removes
};

class DestinationFolderSwapped : public LinkSafetyTest,
                                 public ::testing::WithParamInterface<SwappedDestinationCase> {};

// OUT/sub is renamed away and replaced by a link out of the tree at the first
// event point after the run made it: before the files of sub/deeper are
// decided, and while those of sub may still be under way.
TEST_P(DestinationFolderSwapped, NothingGoesThroughTheLinkAndNoFileIsLost)
{
    const SwappedDestinationCase& c = GetParam();
    setWorkerCountOverride(c.workers);
    std::optional<ScratchFilesystem> scratch;
    fs::path out = dst;
    if (c.otherFilesystem) {
        out = root / "scratch";
        scratch.emplace(out, "16m");
        if (!scratch->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const std::vector<std::string> files = {"sub/a", "sub/b", "sub/deeper/c", "sub/deeper/d",
                                            "sub/deeper/deepest/e"};
    for (const std::string& file : files)
        writeFile(file, "content of " + file);
    writeFile("sub/a", "outside's own a", 0, outside);
    const Tree outsideBefore = treeOf(outside);
    bool swapped = false;
    view.onEvents = [&] {
        if (swapped || !isRealFolder(out / "sub"))
            return;
        fs::rename(out / "sub", out / "sub.moved");
        fs::create_directory_symlink(outside, out / "sub");
        swapped = true;
    };

    run(c.mode, src, out);

    ASSERT_TRUE(swapped);
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_TRUE(isLinkTo(out / "sub", outside));
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string content = "content of " + file;
        const fs::path moved = out / ("sub.moved" + file.substr(3));
        const bool inSource = fs::exists(src / file);
        const bool inDestination = fs::exists(moved);
        if (inSource) {
            EXPECT_EQ(readFile(src / file), content);
        }
        if (inDestination) {
            EXPECT_EQ(readFile(moved), content);
        } else {
            EXPECT_TRUE(hasFailure(fileStepOf(c.mode), src / file));
        }
        if (c.mode == MODE_COPY) {
            EXPECT_TRUE(inSource);
        } else {
            EXPECT_NE(inSource, inDestination) << "in both, or lost";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    CopyAndMove, DestinationFolderSwapped,
    ::testing::Values(SwappedDestinationCase{"CopyWithWorkers", MODE_COPY, kTestWorkers, false},
                      SwappedDestinationCase{"CopyOnTheCallingThread", MODE_COPY, 0, false},
                      SwappedDestinationCase{"MoveByRenaming", MODE_MOVE, kTestWorkers, false},
                      SwappedDestinationCase{"MoveAcrossFilesystems", MODE_MOVE, kTestWorkers, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a source folder swapped for a link after its parent was listed -------------------

class SourceFolderSwapped : public LinkSafetyTest, public ::testing::WithParamInterface<TransferMode> {};

// The file question about IN/asked comes after IN was listed and before sub is
// entered; while it is open, IN/sub becomes a link to a folder elsewhere.
TEST_P(SourceFolderSwapped, WhileAQuestionIsOpenTheLinkIsNotFollowed)
{
    const TransferMode mode = GetParam();
    writeFile("asked", "new");
    writeFile("asked", "old", 0, dst);
    writeFile("sub/own", "sub's own");
    writeFile("one", "outside one", 0, outside);
    writeFile("inner/two", "outside two", 0, outside);
    const Tree outsideBefore = treeOf(outside);
    view.fileButtons = {FILE_YES};
    view.onQuestion = [&] {
        fs::rename(src / "sub", src / "sub.away");
        fs::create_directory_symlink(outside, src / "sub");
    };

    run(mode);

    ASSERT_EQ(view.fileQuestions.size(), 1u);
    EXPECT_EQ(treeOf(dst), (Tree{{"asked", "new"}}));
    EXPECT_EQ(treeOf(outside), outsideBefore);
    EXPECT_TRUE(isLinkTo(src / "sub", outside));
    EXPECT_EQ(readFile(src / "sub.away" / "own"), "sub's own");
    const TransferFailure* failure = failureOf(FailedStep::ListFolder, src / "sub");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, fso::FsError::NotAFolder);
}

INSTANTIATE_TEST_SUITE_P(CopyAndMove, SourceFolderSwapped, ::testing::Values(MODE_COPY, MODE_MOVE),
                         [](const auto& info) { return std::string(modeName(info.param)); });

// --- a folder where the listing saw a file or a link ---------------------------------

struct SwappedForFolderCase {
    const char* name;
    bool listedAsLink;  // false: listed as a regular file
};

class SwappedForFolder : public LinkSafetyTest, public ::testing::WithParamInterface<SwappedForFolderCase> {};

// IN is listed before the question about IN/asked; while it is open,
// IN/swapped becomes a folder. It is copied neither as a file nor as a
// folder, and its failure says that a folder is there, not a special file.
TEST_P(SwappedForFolder, IsAFailureThatSaysAFolderIsThere)
{
    writeFile("asked", "new");
    writeFile("asked", "old", 0, dst);
    if (GetParam().listedAsLink)
        fs::create_directory_symlink(outside, src / "swapped");
    else
        writeFile("swapped", "a file");
    view.fileButtons = {FILE_YES};
    view.onQuestion = [&] {
        fs::remove(src / "swapped");
        writeFile("swapped/inner", "inner");
    };

    run(MODE_COPY);

    ASSERT_EQ(view.fileQuestions.size(), 1u);
    EXPECT_EQ(treeOf(dst), (Tree{{"asked", "new"}}));
    EXPECT_TRUE(namesIn(outside).empty());
    const TransferFailure* failure = failureOf(FailedStep::CopyFile, src / "swapped");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, std::errc::is_a_directory) << japaneseReason(failure->error);
}

INSTANTIATE_TEST_SUITE_P(, SwappedForFolder,
                         ::testing::Values(SwappedForFolderCase{"link", true}, SwappedForFolderCase{"file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
