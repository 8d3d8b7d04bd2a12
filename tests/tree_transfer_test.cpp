/*
 * Runs whole transfers over small trees on disk and checks what they leave behind. A test lays out
 * src and often dst, queues button answers in the view, calls run() with a mode, and then compares
 * the resulting trees, the percent figures, the questions asked and the failures recorded. Answers
 * are used up in the order in which the walk meets existing folders and files, so a queue has to
 * follow that order. Where something must happen in the middle of a run, the view's onEvents hook
 * changes the disk or sets the cancel flag.
 */
#include "confirmation.h"
#include "file_system_object.h"
#include "test_support.h"
#include "tree_transfer.h"
#include "worker_count.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace vantro::test {
namespace {

using Tree = std::map<std::string, std::string>;

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    // Compares whole strings: a path that merely contains the text does not count.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// --- the three modes -------------------------------------------------------

class TreeTransfer : public TransferTest {
protected:
    // root files, a nested folder, an empty folder, a link, odd names
    void writeSampleTree()
    {
        writeFile("top.txt", "top");
        writeFile(".hidden", "hidden");
        writeFile("a/one.txt", "one");
        writeFile("a/b/two.txt", "two");
        writeFile("写真 フォルダ/名前 with spaces.jpg", "jpeg");
        writeFile("odd/line\nbreak", "newline");
        // The two bytes are not valid UTF-8, so this name survives only if names are carried as
        // raw bytes and never converted.
        writeFile("odd/bad-\xff\xfe-utf8", "latin");
        writeFile("empty-file", "");
        // No file leads to this folder, so it reaches the destination only if folders are created
        // for their own sake.
        fs::create_directory(src / "empty");
        // The target is relative, so the copied link points at the copy's own a/one.txt and not
        // back into the source.
        fs::create_symlink("a/one.txt", src / "link");
    }
};

TEST_F(TreeTransfer, CopyReproducesTheTreeUnderTheSameNames)
{
    writeSampleTree();
    run(MODE_COPY);
    EXPECT_EQ(treeOf(dst), treeOf(src));
    EXPECT_TRUE(state().failures.empty());
    EXPECT_EQ(view.percents.back(), 100);
    EXPECT_TRUE(view.folderQuestions.empty());
    EXPECT_TRUE(view.fileQuestions.empty());
}

TEST_F(TreeTransfer, MoveTakesTheFilesAndLeavesTheFoldersBehind)
{
    writeSampleTree();
    // Taken before the run, since the move empties the source that the destination is compared
    // with.
    const Tree before = treeOf(src);
    run(MODE_MOVE);
    EXPECT_EQ(treeOf(dst), before);
    // Only folders remain: the link goes along with the files, and the folder that was empty from
    // the start stays like the others.
    EXPECT_EQ(treeOf(src), (Tree{{"a", "<dir>"}, {"a/b", "<dir>"}, {"empty", "<dir>"}, {"odd", "<dir>"},
                                 {"写真 フォルダ", "<dir>"}}));
    EXPECT_TRUE(state().failures.empty());
}

TEST_F(TreeTransfer, FoldersOnlyAndUnknownModesCreateFoldersAndCountEveryFile)
{
    for (const TransferMode mode : {MODE_FOLDERS_ONLY, static_cast<TransferMode>(-1)}) {
        SCOPED_TRACE(mode);
        // Both modes share one fixture, so each pass starts from trees built anew; folders left in
        // dst by the first pass would otherwise bring up folder questions in the second.
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directory(dst);
        // Clears what the first pass recorded; without it the percents would read 50, 100, 50,
        // 100.
        view = {};
        writeFile("x.txt", "x");
        writeFile("a/y.txt", "y");
        fs::create_directory(src / "a" / "empty");
        run(mode);
        EXPECT_EQ(treeOf(dst), (Tree{{"a", "<dir>"}, {"a/empty", "<dir>"}}));
        // Two files give 1/2 and 2/2, although neither is written: in these modes a file counts as
        // handled once the walk has passed it.
        EXPECT_EQ(view.percents, (std::vector<int>{50, 100}));
        EXPECT_TRUE(contains(view.paths, (src / "x.txt").native()));
        EXPECT_TRUE(contains(view.paths, (src / "a" / "y.txt").native()));
    }
}

// What is excluded is not counted either: the percent figure reaches 100%
// on the files that are taken, and the bytes are theirs alone.
TEST_F(TreeTransfer, ExcludedItemsAreLeftOutOfTheCount)
{
    writeFile("a.txt", "aa");
    writeFile("b.tmp", "bbbb");
    writeFile("cache/c.txt", "cccc");
    writeFile("sub/d.txt", "dd");
    // The options are set before run() and apply to the run that follows. The first pattern drops
    // b.tmp by its name, the second the folder cache with the file in it.
    lastRun().options.excluded = {"*.tmp", "cache/"};
    lastRun().options.countBytes = true;
    run(MODE_COPY);
    // a.txt and sub/d.txt remain, two bytes each, which makes the 4 below; counting the excluded
    // files as well would give 12.
    EXPECT_EQ(lastRun().totalFiles, 2);
    EXPECT_EQ(lastRun().totalBytes, 4);
    EXPECT_EQ(view.percents, (std::vector<int>{50, 100}));
    EXPECT_EQ(treeOf(dst), (Tree{{"a.txt", "aa"}, {"sub", "<dir>"}, {"sub/d.txt", "dd"}}));
}

TEST_F(TreeTransfer, WalksDepthFirstWithEachFoldersFilesBeforeItsSubfolders)
{
    writeFile("b/f", "");
    writeFile("a/z/f", "");
    writeFile("a/f", "");
    writeFile("f", "");
    run(MODE_COPY);
    const std::vector<std::string> expected = {
        src.native(),           (src / "f").native(), (src / "a").native(),     (src / "a/f").native(),
        (src / "a/z").native(), (src / "a/z/f").native(), (src / "b").native(), (src / "b/f").native(),
    };
    // The 8 is the number of entries in expected; a change to the tree above has to change both.
    const std::vector<std::string> walked(view.paths.end() - 8, view.paths.end());
    EXPECT_EQ(walked, expected);
}

TEST_F(TreeTransfer, TheRootsFilesGoStraightIntoAnExistingDestination)
{
    writeFile("new.txt", "new");
    writeFile("kept.txt", "kept", 0, dst);
    run(MODE_COPY);
    EXPECT_EQ(treeOf(dst), (Tree{{"kept.txt", "kept"}, {"new.txt", "new"}}));
    // The destination root exists already, yet it is not asked about: the folder question is for
    // subfolders.
    EXPECT_TRUE(view.folderQuestions.empty());
}

// --- the folder question -----------------------------------------------------

class FolderQuestionTest : public TransferTest {
protected:
    // Leaves a and a/b on both sides and a/b/c at the source alone, so a first run that enters
    // everything meets two existing folders and one existing file.
    FolderQuestionTest()
    {
        writeFile("a/b/inside.txt", "new");
        writeFile("a/b/c/deep.txt", "deep");
        writeFile("a/b/inside.txt", "old", 0, dst);
    }
};

TEST_F(FolderQuestionTest, AnExistingSubfolderIsAskedAboutByItsRelativePath)
{
    // One answer each for a and a/b; the file answer is for inside.txt, the one file that is on
    // both sides.
    view.folderButtons = {FOLDER_YES, FOLDER_YES};
    view.fileButtons = {FILE_NO};
    run(MODE_COPY);
    ASSERT_EQ(view.folderQuestions.size(), 2u);
    EXPECT_EQ(view.folderQuestions[0].relativePath, "a");
    EXPECT_EQ(view.folderQuestions[1].relativePath, "a/b");
    EXPECT_EQ(view.folderQuestions[1].sourcePath, (src / "a" / "b").native());
    EXPECT_EQ(view.folderQuestions[1].destPath, (dst / "a" / "b").native());
    EXPECT_EQ(readFile(dst / "a/b/c/deep.txt"), "deep");  // created without a question
}

TEST_F(FolderQuestionTest, AllStopsLaterQuestionsOfTheRunOnly)
{
    // A single answer serves both a and a/b; had a/b been asked about, the empty queue would have
    // cancelled the run and inside.txt would still be old.
    view.folderButtons = {FOLDER_ALL};
    view.fileButtons = {FILE_YES};
    run(MODE_COPY);
    EXPECT_EQ(view.folderQuestions.size(), 1u);
    EXPECT_EQ(readFile(dst / "a/b/inside.txt"), "new");

    // The first run created a/b/c and deep.txt, so the second meets three existing folders and two
    // existing files. The view is not reset, hence the sum of both runs' questions below.
    view.folderButtons = {FOLDER_YES, FOLDER_YES, FOLDER_YES};
    view.fileButtons = {FILE_NO, FILE_NO};
    run(MODE_COPY);
    EXPECT_EQ(view.folderQuestions.size(), 1u + 3u);  // the next run asks again
}

TEST_F(FolderQuestionTest, NoSkipsTheFoldersOwnFilesButVisitsItsSubfolders)
{
    writeFile("a/b/second.txt", "2");
    // Puts a/b/c at the destination too, so that it gets a question of its own after its parent
    // was refused.
    writeFile("a/b/c/deep.txt", "old deep", 0, dst);
    view.folderButtons = {FOLDER_YES, FOLDER_NO, FOLDER_YES};
    // One file answer is enough: inside.txt lies in the refused folder and is passed over without
    // a question, so this Yes goes to deep.txt.
    view.fileButtons = {FILE_YES};
    run(MODE_COPY);
    EXPECT_EQ(view.folderQuestions.size(), 3u);  // a, a/b, a/b/c
    EXPECT_EQ(readFile(dst / "a/b/inside.txt"), "old");
    EXPECT_FALSE(fs::exists(dst / "a/b/second.txt"));
    EXPECT_EQ(readFile(dst / "a/b/c/deep.txt"), "deep");
    // Three files: the folder's two are counted at once, then the deep one.
    EXPECT_EQ(view.percents, (std::vector<int>{67, 100}));
}

TEST_F(FolderQuestionTest, CancelOrClosingTheWindowStopsTheRun)
{
    for (const bool closedFromTitleBar : {false, true}) {
        SCOPED_TRACE(closedFromTitleBar);
        view = {};
        // An empty queue stands for a window closed without a button, which must end the run just
        // as Cancel does.
        if (!closedFromTitleBar)
            view.folderButtons = {FOLDER_CANCEL};
        run(MODE_COPY);
        EXPECT_TRUE(state().cancelFlag);
        EXPECT_EQ(view.folderQuestions.size(), 1u);
        EXPECT_TRUE(view.fileQuestions.empty());
        EXPECT_FALSE(fs::exists(dst / "a/b/c"));
        // The question about a comes before any file is handled, so no figure has been told yet.
        EXPECT_TRUE(view.percents.empty());
    }
}

// --- the file question -------------------------------------------------------

constexpr std::time_t kOlder = 1'700'000'000;
constexpr std::time_t kNewer = 1'700'000'100;

class FileQuestionTest : public TransferTest {
protected:
    // Both files exist on both sides; "first" is newer at the source,
    // "second" older.
    FileQuestionTest()
    {
        writeFile("first", "source first", kNewer);
        writeFile("second", "source second", kOlder);
        writeFile("first", "dest first", kOlder, dst);
        writeFile("second", "dest second", kNewer, dst);
    }
    Tree destination() const { return treeOf(dst); }
};

TEST_F(FileQuestionTest, ShowsTheNameTwiceAndBothStamps)
{
    view.fileButtons = {FILE_NO, FILE_NO};
    run(MODE_COPY);
    ASSERT_EQ(view.fileQuestions.size(), 2u);
    fso::FileLook sourceLook, destLook;
    // The looks are taken after the run. Both files were answered No and so are untouched, and
    // still carry the stamps that the question showed.
    fso::lookAt(placeAt(src / "first"), sourceLook);
    fso::lookAt(placeAt(dst / "first"), destLook);
    const std::string sourceStamp = sourceLook.stamp, destStamp = destLook.stamp;
    const FileQuestion& q = view.fileQuestions[0];
    EXPECT_EQ(q.name, "first");
    EXPECT_EQ(q.dest.stamp, destStamp);
    EXPECT_EQ(q.source.stamp, sourceStamp);
    EXPECT_EQ(q.source.path, (src / "first").native());
    EXPECT_EQ(q.dest.path, (dst / "first").native());
}

// One row of the table: the answers given, the mode, and what the run must then have asked, left
// at the destination and told as percents.
struct FileAnswerCase {
    const char* name;
    // May hold fewer answers than there are existing files: All and If newer settle the later
    // ones, and an empty queue acts as a closed window.
    std::deque<int> buttons;
    TransferMode mode;
    std::size_t questions;
    Tree destination;
    std::vector<int> percents;
};

class FileAnswers : public FileQuestionTest, public ::testing::WithParamInterface<FileAnswerCase> {};

TEST_P(FileAnswers, DecideWhatHappensToEachExistingFile)
{
    const FileAnswerCase& c = GetParam();
    view.fileButtons = c.buttons;
    run(c.mode);
    EXPECT_EQ(view.fileQuestions.size(), c.questions);
    EXPECT_EQ(destination(), c.destination);
    EXPECT_EQ(view.percents, c.percents);
}

const Tree kBothReplaced = {{"first", "source first"}, {"second", "source second"}};
const Tree kBothKept = {{"first", "dest first"}, {"second", "dest second"}};
// Also what If newer must give, since only "first" is newer at the source.
const Tree kFirstReplaced = {{"first", "source first"}, {"second", "dest second"}};
const Tree kSecondReplaced = {{"first", "dest first"}, {"second", "source second"}};
const std::vector<int> kBothCounted = {50, 100};

// A cancelled question does not count its file: cancelling at once leaves no percents, cancelling
// at the second file leaves 50. The first file's replacement stays in place in that last case. The
// If newer rows show that the answer is applied to the file it was given for, and not only to
// later ones: "first" is replaced after a single question.
INSTANTIATE_TEST_SUITE_P(
    Buttons, FileAnswers,
    ::testing::Values(
        FileAnswerCase{"yes_then_no", {FILE_YES, FILE_NO}, MODE_COPY, 2, kFirstReplaced, kBothCounted},
        FileAnswerCase{"no_then_yes", {FILE_NO, FILE_YES}, MODE_COPY, 2, kSecondReplaced, kBothCounted},
        FileAnswerCase{"all_asks_once", {FILE_ALL}, MODE_COPY, 1, kBothReplaced, kBothCounted},
        FileAnswerCase{"if_newer_decides_its_own_file_too", {FILE_IF_NEWER}, MODE_COPY, 1, kFirstReplaced,
                       kBothCounted},
        FileAnswerCase{"cancel_counts_nothing_down", {FILE_CANCEL}, MODE_COPY, 1, kBothKept, {}},
        FileAnswerCase{"closed_window_cancels", {}, MODE_COPY, 1, kBothKept, {}},
        FileAnswerCase{"yes_then_cancel", {FILE_YES, FILE_CANCEL}, MODE_COPY, 2, kFirstReplaced, {50}},
        FileAnswerCase{"move_all_replaces", {FILE_ALL}, MODE_MOVE, 1, kBothReplaced, kBothCounted},
        FileAnswerCase{"move_if_newer", {FILE_IF_NEWER}, MODE_MOVE, 1, kFirstReplaced, kBothCounted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileQuestionTest, MoveAnsweredNoLeavesBothFiles)
{
    // Yes moves "first" away from the source; No leaves "second" on both sides, so a refused move
    // must not remove its source.
    view.fileButtons = {FILE_YES, FILE_NO};
    run(MODE_MOVE);
    EXPECT_EQ(destination(), kFirstReplaced);
    EXPECT_EQ(treeOf(src), (Tree{{"second", "source second"}}));
}

TEST_F(FileQuestionTest, IfNewerTreatsEqualStampsAsNotNewer)
{
    // The fixture made this file older than its destination; now the two are equal, which is the
    // border of the comparison. "first" is still newer and is replaced.
    setModifiedTime(src / "second", kNewer);  // same second as its destination
    view.fileButtons = {FILE_IF_NEWER};
    run(MODE_COPY);
    EXPECT_EQ(destination(), kFirstReplaced);
}

TEST_F(FileQuestionTest, AMissingDestinationFileIsCopiedWithoutAQuestion)
{
    writeFile("third", "third");
    // Two answers for the two files on both sides; a question about "third" would show up as a
    // third entry below.
    view.fileButtons = {FILE_NO, FILE_NO};
    run(MODE_COPY);
    EXPECT_EQ(view.fileQuestions.size(), 2u);
    EXPECT_EQ(readFile(dst / "third"), "third");
}

// --- progress texts ------------------------------------------------------------

TEST_F(TreeTransfer, PercentIsTheShareHandledRoundedUp)
{
    // One file of three is 33.3 and gives 34, two are 66.7 and give 67; rounding down would give
    // 33 and 66.
    writeFile("1", "");
    writeFile("2", "");
    writeFile("3", "");
    run(MODE_COPY);
    EXPECT_EQ(view.percents, (std::vector<int>{34, 67, 100}));
}

TEST_F(TreeTransfer, TheCountTellsEachFolderBeforeTheWalkTellsItsPaths)
{
    writeFile("photos/1", "");
    run(MODE_COPY);
    // The count tells folders only, so photos/1 is absent here and turns up among the walk's
    // paths.
    EXPECT_EQ(view.countedFolders, (std::vector<std::string>{src.native(), (src / "photos").native()}));
    EXPECT_EQ(view.paths.back(), (src / "photos" / "1").native());
}

TEST_F(TreeTransfer, NoPercentWithoutCountedFilesAndNoClampPastHundred)
{
    // Nothing counted: nothing to refresh.
    fs::create_directory(src / "a");
    // With the folder on both sides the run does ask and walk, but there are no files to take a
    // share of.
    fs::create_directory(dst / "a");
    view.folderButtons = {FOLDER_NO};
    run(MODE_COPY);
    EXPECT_TRUE(view.percents.empty());

    // Files that appear after counting push the figure past 100.
    writeFile("a/1", "");
    // Has to come before the hook and the answers are set, because it would wipe them as well.
    view = {};
    bool added = false;
    view.onEvents = [&] {
        // Waits until a/1 has been counted, so that the two new files are met by the walk but
        // missing from the total. The flag keeps later event points from writing them again.
        if (!added && state().totalFiles == 1) {
            writeFile("a/2", "");
            writeFile("a/3", "");
            added = true;
        }
    };
    view.folderButtons = {FOLDER_YES};
    run(MODE_COPY);
    // The total stays 1 while three files are handled: 1/1, 2/1, 3/1. The remaining count goes
    // from 1 down to -2 in the same way.
    EXPECT_EQ(view.percents, (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(state().remainingFiles, -2);
}

TEST_F(TreeTransfer, AFileRemovedAfterCountingIsNotCountedDown)
{
    writeFile("1", "");
    writeFile("2", "");
    // Removes the file once both have been counted. The hook runs again at later points, which
    // does no harm: fs::remove on a missing path just returns false.
    view.onEvents = [&] {
        if (state().totalFiles == 2)
            fs::remove(src / "2");
    };
    run(MODE_COPY);
    // One of two files was handled. The vanished one is neither counted nor recorded as a failure,
    // so the figure ends at 50.
    EXPECT_EQ(view.percents, (std::vector<int>{50}));
    EXPECT_TRUE(state().failures.empty());
}

// --- cancel at every check point ----------------------------------------------

struct CancelCase {
    const char* name;
    int atEventPoint;  // the event point at which the cancel button is pressed
    Tree destination;
    std::vector<int> percents;
};

class CancelPoints : public TransferTest, public ::testing::WithParamInterface<CancelCase> {};

// Event points of the run below, each file transferred on the calling thread
// (workers let the walk run ahead of the points): 1 count root, 2 count a, 3
// count b, 4 start of root, 5 after f1, 6 start of a, 7 after a/f2, 8 after
// subfolder a, 9 start of b, 10 after b/f3, 11 after subfolder b.
TEST_P(CancelPoints, StopTheRunAtTheNextCheck)
{
    setWorkerCountOverride(0);
    writeFile("f1", "1");
    writeFile("a/f2", "2");
    writeFile("b/f3", "3");
    view.onEvents = [&] {
        // An exact match, so the cases rest on the numbering above: an event point added to or
        // taken from the run shifts the later ones, and atEventPoint must follow.
        if (view.eventPoints == GetParam().atEventPoint)
            state().cancelFlag.cancel();
    };
    run(MODE_COPY);
    EXPECT_TRUE(state().cancelFlag);
    EXPECT_EQ(treeOf(dst), GetParam().destination);
    EXPECT_EQ(view.percents, GetParam().percents);
    // Holds even where percents were told: those count files handled, while copiedFiles leaves out
    // copies that were discarded with their unfinished batch.
    EXPECT_EQ(state().copiedFiles, 0);
}

// With three files, the first gives 34 and the second 67. At point 8 both f1 and a/f2 have been
// handled and are then discarded, yet the folder a stays, unlike at point 6, where nothing had
// been put into it.
INSTANTIATE_TEST_SUITE_P(
    Points, CancelPoints,
    ::testing::Values(CancelCase{"while_counting", 2, {}, {}},
                      CancelCase{"at_the_start_of_the_root", 4, {}, {}},
                      // A stop discards the copies that still wait for
                      // their batch's flush: the figures tell how far it got.
                      CancelCase{"after_a_file", 5, {}, {34}},
                      // A folder made just before the stop, that got
                      // nothing of its own, does not stay behind.
                      CancelCase{"at_the_start_of_a_folder", 6, {}, {34}},
                      CancelCase{"after_a_subfolder", 8, {{"a", "<dir>"}}, {34, 67}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TreeTransfer, CancelDuringALargeFileDiscardsItsPartialCopy)
{
    // Large enough that its copy lets events through between chunks.
    writeLargeFile(src / "large", 512 << 20);
    writeFile("large", "the old large", 0, dst);
    constexpr int kPointsBeforeTheCopy = 2;  // counting the root, starting the root
    // Acts from the third point on, the first that can come from within the copy.
    view.onEvents = [&] {
        if (view.eventPoints > kPointsBeforeTheCopy)
            state().cancelFlag.cancel();
    };
    view.fileButtons = {FILE_YES};
    run(MODE_COPY);
    EXPECT_EQ(view.fileQuestions.size(), 1u);
    EXPECT_GT(view.eventPoints, kPointsBeforeTheCopy);  // the cancel came while the file was under way
    // The old file is untouched and no partial copy lies beside it under another name, as the tree
    // has this one entry.
    EXPECT_EQ(treeOf(dst), (Tree{{"large", "the old large"}}));
    EXPECT_TRUE(view.percents.empty());
}

// --- failures are recorded and skipped -----------------------------------------

std::vector<FailedStep> stepsOf(const FailureLog& log)
{
    // Keeps the steps alone, in the order they were recorded, so a test can compare number, kind
    // and order of failures in one go.
    std::vector<FailedStep> steps;
    for (const TransferFailure& f : log.entries())
        steps.push_back(f.step);
    return steps;
}

TEST_F(TreeTransfer, UnreadableFileAndFolderAreRecordedOnceAndSkipped)
{
    // Permission bits do not hold back a process with root's privileges; where they cannot be made
    // to apply, the test has nothing to check and is skipped.
    PermissionsBind permissions;
    if (!permissions.ok())
        GTEST_SKIP() << "cannot make permissions bind here";
    writeFile("ok.txt", "ok");
    writeFile("secret.txt", "s");
    writeFile("locked/inner.txt", "i");
    ::chmod((src / "secret.txt").c_str(), 0);
    ::chmod((src / "locked").c_str(), 0);
    run(MODE_COPY);

    EXPECT_EQ(readFile(dst / "ok.txt"), "ok");
    // The folder comes first although the walk takes the root's files before its subfolders: its
    // failure is recorded during the count, and the walk does not record it a second time.
    ASSERT_EQ(stepsOf(state().failures), (std::vector<FailedStep>{FailedStep::ListFolder, FailedStep::CopyFile}));
    EXPECT_EQ(state().failures.entries()[0].path, src / "locked");
    EXPECT_EQ(state().failures.entries()[1].path, src / "secret.txt");
    EXPECT_EQ(state().failures.entries()[1].error, std::errc::permission_denied);
    // The text is the path, what could not be done, and the reason in brackets.
    EXPECT_EQ(describeFailure(state().failures.entries()[1]),
              (src / "secret.txt").native() + ": ファイルをコピーできませんでした (アクセスが拒否されました)");
    EXPECT_EQ(view.percents.back(), 100);  // the unreadable folder counted as empty
}

TEST_F(TreeTransfer, AMissingDestinationRootIsOneFailureAndEveryFileIsCountedDown)
{
    writeFile("f", "f");
    writeFile("a/g", "g");
    run(MODE_COPY, src, root / "missing");
    EXPECT_FALSE(fs::exists(root / "missing"));
    // One entry for the root, not one more for f, a and a/g, which could not be created either.
    EXPECT_EQ(stepsOf(state().failures), (std::vector<FailedStep>{FailedStep::CreateFolder}));
    EXPECT_EQ(state().failures.entries()[0].path, root / "missing");
    EXPECT_EQ(view.percents.back(), 100);
}

TEST_F(TreeTransfer, SomethingInTheWayOfAFileOrFolderIsLeftAlone)
{
    writeFile("name", "a file that meets a folder");
    writeFile("folder/f", "a folder that meets a file");
    // The folder in the way holds a file, so replacing it would destroy something the user was
    // never asked about.
    writeFile("name/kept", "kept", 0, dst);
    writeFile("folder", "a file in the way", 0, dst);
    view.fileButtons = {FILE_YES};
    run(MODE_COPY);
    EXPECT_EQ(treeOf(dst), (Tree{{"folder", "a file in the way"}, {"name", "<dir>"}, {"name/kept", "kept"}}));
    // One failure each, in the order of the walk: the file that meets a
    // folder, and the folder that meets a file, whose files are not tried.
    EXPECT_EQ(stepsOf(state().failures), (std::vector<FailedStep>{FailedStep::CopyFile, FailedStep::CreateFolder}));
    EXPECT_EQ(view.percents.back(), 100);
}

TEST_F(TreeTransfer, SpecialFileIsMadeAndCountedAsCopied)
{
    ::mkfifo((src / "pipe").c_str(), 0600);
    // Nothing opens the pipe for writing, so a copy that opened it to read its content would
    // block; it has to be made anew as a pipe.
    run(MODE_COPY);
    EXPECT_EQ(state().failures.totalCount(), 0u);
    EXPECT_EQ(state().copiedFiles, 1);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dst / "pipe")));
    EXPECT_EQ(view.percents.back(), 100);
}

TEST_F(TreeTransfer, MoveOntoTheSameFileKeepsItAndSaysSo)
{
    writeFile("f", "precious");
    // Both names belong to one file. A plain rename between them does nothing and reports success,
    // and deleting the source after a copy would leave a single name, so the move must notice this
    // and refuse.
    fs::create_hard_link(src / "f", dst / "f");
    view.fileButtons = {FILE_YES};
    run(MODE_MOVE);
    EXPECT_EQ(readFile(src / "f"), "precious");
    EXPECT_EQ(readFile(dst / "f"), "precious");
    ASSERT_EQ(stepsOf(state().failures), std::vector<FailedStep>{FailedStep::MoveFile});
    EXPECT_EQ(state().failures.entries()[0].error, fso::FsError::SameFile);
}

TEST_F(TreeTransfer, FullDestinationKeepsEveryFileItCouldNotReplace)
{
    // One file at a time, so that the small file finds the room the large
    // one left; with workers the large copy under way may hold that room at
    // the same moment (a full disk with a full pool is tested on its own).
    setWorkerCountOverride(0);
    // A file system of its own, so a move cannot be a rename and has to copy the data before it
    // removes the source. Its 64k cannot take the 1 MiB of "big" but has room for the few bytes of
    // the other files.
    ScratchFilesystem small(root / "small", "64k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeFile("big", std::string(1 << 20, 'b'));
    writeFile("fits", "fits");
    writeFile("big", "old big", 0, root / "small");
    view.fileButtons = {FILE_ALL};
    run(MODE_MOVE, src, root / "small");
    // "big" is tried first and fails; "fits" arrives only if the room taken by the failed copy was
    // given back.
    EXPECT_EQ(treeOf(root / "small"), (Tree{{"big", "old big"}, {"fits", "fits"}}));
    // The source goes only after its copy has succeeded, so a failed move leaves it whole.
    EXPECT_EQ(readFile(src / "big"), std::string(1 << 20, 'b'));
    ASSERT_EQ(state().failures.totalCount(), 1u);
    EXPECT_EQ(state().failures.entries()[0].error, std::errc::no_space_on_device);
}

// --- awkward trees ---------------------------------------------------------------

TEST_F(TreeTransfer, DeepTreeIsCopiedWhole)
{
    // The names level0 to level299 come to 2590 bytes with their slashes, which leaves room for
    // the test's root within Linux's limit of 4096 for one path. Many more levels would exceed it.
    fs::path deep;
    for (int level = 0; level < 300; ++level)
        deep /= "level" + std::to_string(level);
    writeFile(deep / "bottom.txt", "bottom");
    run(MODE_COPY);
    EXPECT_EQ(readFile(dst / deep / "bottom.txt"), "bottom");
    EXPECT_TRUE(state().failures.empty());
}

TEST_F(TreeTransfer, LinksThatLoopAreCopiedAsLinksAndNeverFollowed)
{
    fs::create_directory(src / "a");
    // Leads from a back to the source root; a walk that followed it would go through a/up/a/up
    // without end.
    fs::create_directory_symlink("..", src / "a" / "up");
    // Each of these two points at the other, so neither resolves to a file; they can be copied
    // only by their link text.
    fs::create_symlink("loop2", src / "loop1");
    fs::create_symlink("loop1", src / "loop2");
    run(MODE_COPY);
    EXPECT_EQ(treeOf(dst), treeOf(src));
    // The three links are counted as files, the folder a is not.
    EXPECT_EQ(state().totalFiles, 3);
}

// More files than the run's work queue holds twice over, and many batches
// of names to be made durable.
TEST_F(TreeTransfer, OneFolderWithManyFiles)
{
    constexpr int kFiles = 40'000;
    fs::create_directory(src / "many");
    // The temporary stream creates an empty file and closes it at once, so no descriptors pile up.
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(src / "many" / std::to_string(i));
    run(MODE_COPY);
    EXPECT_EQ(state().totalFiles, kFiles);
    // Counts every entry in the folder, so a leftover temporary file would show up as well as a
    // missing one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dst / "many"), fs::directory_iterator()), kFiles);
    EXPECT_TRUE(state().failures.empty());
}

} // namespace
} // namespace vantro::test
