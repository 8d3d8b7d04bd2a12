// Links swapped in where a run goes: an earlier backup that is a link, a
// link where a folder of OUT goes, a folder of OUT or IN swapped for a link
// during the run, and a folder where the listing saw a file or a link. No
// run writes through such a link, follows it, or loses a file.

#include "confirmation.h"
#include "file_system_object.h"
#include "link_safety_fixture.h"
#include "test_support.h"
#include "worker_count.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantro::test {
namespace {

FailedStep fileStepOf(TransferMode mode)
{
    return mode == MODE_COPY ? FailedStep::CopyFile : FailedStep::MoveFile;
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

} // namespace
} // namespace vantro::test
