// What a run keeps of its folders: their modes, which arrive once a folder
// is filled, their modification times, and those of a folder that existed
// in OUT already, each compared with what cp -a makes of the same tree.

#include "attributes_fixture.h"
#include "confirmation.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

namespace vantro::test {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// --- folders -------------------------------------------------------------------

struct FolderModeCase {
    const char* name;
    mode_t mode;
};

class KeptFolderModes : public KeptAttributes, public ::testing::WithParamInterface<FolderModeCase> {};

// Permission bits bind here as they bind an ordinary user: a folder made
// with its final mode at once could not be filled.
TEST_P(KeptFolderModes, ArriveOnceTheFolderIsFilled)
{
    const FolderModeCase& c = GetParam();
    writeFile("folder/file", "file");
    writeFile("folder/sub/deeper", "deeper");
    ASSERT_EQ(::chmod((src / "folder" / "sub").c_str(), c.mode), 0);
    ASSERT_EQ(::chmod((src / "folder").c_str(), c.mode), 0);
    {
        PermissionsBind bind;
        if (!bind.ok())
            GTEST_SKIP() << "cannot make permissions bind root";
        run(MODE_COPY);
    }
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_EQ(treeOf(dst), treeOf(src));
    for (const char* folder : {"folder", "folder/sub"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(modeOf(dst / folder), c.mode);
        EXPECT_EQ(modeOf(dst / folder), modeOf(byCp / folder));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptFolderModes,
                         ::testing::Values(FolderModeCase{"private_folder", 0700},
                                           FolderModeCase{"read_only_folder", 0555},
                                           FolderModeCase{"sticky_folder_open_to_all", 01777},
                                           FolderModeCase{"set_group_id_folder", 02755}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeptAttributes, EveryFolderKeepsItsModificationTimeToTheNanosecond)
{
    writeFile("a/b/c/file", "deep");
    writeFile("d/file", "d");
    fs::create_directories(src / "e");
    long nanoseconds = 123'456'789;
    for (const char* folder : {"a/b/c", "a/b", "a", "d", "e"}) {
        const struct timespec times[2] = {{kOldTime, nanoseconds}, {kOldTime, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / folder).c_str(), times, 0), 0);
        nanoseconds += 111'111;
    }
    run(MODE_COPY);
    const fs::path byCp = copiedByCp();
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    for (const char* folder : {"a/b/c", "a/b", "a", "d", "e"}) {
        SCOPED_TRACE(folder);
        const struct timespec source = statOf(src / folder).st_mtim;
        const struct timespec copied = statOf(dst / folder).st_mtim;
        EXPECT_TRUE(sameTime(copied, source)) << copied.tv_sec << "." << copied.tv_nsec;
        EXPECT_TRUE(sameTime(copied, statOf(byCp / folder).st_mtim));
    }
}

// A folder that existed in OUT is made like its source once its content is
// done, as one the run makes; one the user answered no about is left as it
// was.
TEST_F(KeptAttributes, AFolderThatExistedAlreadyTakesItsSourcesModeAndTimesUnlessAnsweredNo)
{
    for (const int button : {FOLDER_YES, FOLDER_NO}) {
        SCOPED_TRACE(button == FOLDER_YES ? "yes" : "no");
        fs::remove_all(dst / "a");
        writeFile("a/file", "new", 1'500'000'000);
        writeFile("a/new/file", "in a new folder");
        ASSERT_EQ(::chmod((src / "a" / "new").c_str(), 0750), 0);
        ASSERT_EQ(::chmod((src / "a").c_str(), 0700), 0);
        setModifiedTime(src / "a", 1'400'000'000);
        fs::create_directory(dst / "a");
        ASSERT_EQ(::chmod((dst / "a").c_str(), 0775), 0);
        setModifiedTime(dst / "a", 1'300'000'000);
        const struct stat before = statOf(dst / "a");
        view.folderButtons = {button};
        run(MODE_COPY);
        EXPECT_TRUE(state().failures.empty()) << failuresText();
        const struct stat after = statOf(dst / "a");
        if (button == FOLDER_YES) {
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            EXPECT_EQ(after.st_mtim.tv_sec, 1'400'000'000);
            EXPECT_EQ(readFile(dst / "a" / "file"), "new");
        } else {
            EXPECT_EQ(after.st_mode, before.st_mode);  // its time moved: a new folder was made in it
        }
        EXPECT_EQ(modeOf(dst / "a" / "new"), 0750u) << "a folder the run made gets its source's mode";
    }
}

// A move takes the files out of their source folders, which moves those
// folders' times; the destination folders get the times from before, within
// one filesystem and into another one alike.
struct MovedFolderCase {
    const char* name;
    bool intoOtherFilesystem;
};

class MovedFolderTimes : public KeptAttributes, public ::testing::WithParamInterface<MovedFolderCase> {};

TEST_P(MovedFolderTimes, AreThoseFromBeforeTheFilesWent)
{
    std::optional<ScratchFilesystem> other;
    fs::path out = dst;
    if (GetParam().intoOtherFilesystem) {
        out = root / "other";
        other.emplace(out, "64m");
        if (!other->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    writeFile("top", "top");
    writeFile("sub/file", "file");
    writeFile("sub/deeper/file", "deeper");
    fs::create_directories(src / "sub" / "empty");
    long nanoseconds = 123'456'789;
    for (const char* folder : {"sub/deeper", "sub/empty", "sub"}) {
        const struct timespec times[2] = {{kOldTime, nanoseconds}, {kOldTime, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / folder).c_str(), times, 0), 0);
        nanoseconds += 111'111;
    }
    nanoseconds = 123'456'789;
    run(MODE_MOVE, src, out);
    EXPECT_TRUE(state().failures.empty()) << failuresText();
    EXPECT_FALSE(fs::exists(src / "sub" / "file"));
    for (const char* folder : {"sub/deeper", "sub/empty", "sub"}) {
        SCOPED_TRACE(folder);
        const struct timespec moved = statOf(out / folder).st_mtim;
        EXPECT_EQ(moved.tv_sec, kOldTime);
        EXPECT_EQ(moved.tv_nsec, nanoseconds);
        nanoseconds += 111'111;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedFolderTimes,
                         ::testing::Values(MovedFolderCase{"within_one_filesystem", false},
                                           MovedFolderCase{"into_another_filesystem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
