// GO in the real window: each mode's run and its final message, the paths
// as typed, IN and OUT refused or OUT created, the questions of a run, and
// the failures the final message lists.

#include "confirmation.h"
#include "failure_log.h"
#include "form1.h"
#include "modal_script.h"
#include "folder_lock.h"
#include "run_control_fixture.h"
#include "test_support.h"

#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <utility>

#include <sys/stat.h>

namespace vantro::test {
namespace {

// The expected texts are compared whole with entries of script.seen, line breaks included, so a
// change of wording in the window has to be made here too.
const QString kNoIn = "Vantro: INフォルダが存在しません。";
const QString kCreateOut = "Vantro: OUTフォルダが存在しません。\nフォルダを作成しますか？";
const QString kOutInsideIn = "Vantro: OUTフォルダがINフォルダと同じか、その中にあります。";

// One mode with the trees expected after its run. The source is listed as well as the destination,
// because a move changes both.
struct ModeCase {
    const char* name;
    int mode;
    Tree source;
    Tree destination;
};

class RunModes : public RunControl, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RunModes, GoTransfersTheTreeAndSaysItIsDone)
{
    writeFile("f", "1");
    writeFile("sub/g", "2");
    // The answer is queued before the run, since go() does not return while the final message is
    // open.
    script.then(pressMessageButton(QMessageBox::Ok));
    go(pathText(src), pathText(dst), GetParam().mode);
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kDone});
    // The source tells the modes apart: a copy leaves f and sub/g where they were, a move takes
    // them out.
    EXPECT_EQ(treeOf(src), GetParam().source);
    EXPECT_EQ(treeOf(dst), GetParam().destination);
    EXPECT_TRUE(idle());
    // Both labels are empty again once the message has been answered; the next test reads them
    // while it is still open.
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label4->text(), "");
}

// A tree maps a relative path to the file's content, or to <dir> for a folder. A move leaves the
// emptied folder sub behind in the source, and the folders-only mode creates sub without f or
// sub/g.
const Tree kFullTree = {{"f", "1"}, {"sub", "<dir>"}, {"sub/g", "2"}};
INSTANTIATE_TEST_SUITE_P(Modes, RunModes,
                         ::testing::Values(ModeCase{"copy", MODE_COPY, kFullTree, kFullTree},
                                           ModeCase{"move", MODE_MOVE, {{"sub", "<dir>"}}, kFullTree},
                                           ModeCase{"folders_only", MODE_FOLDERS_ONLY, kFullTree, {{"sub", "<dir>"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunControl, TheFinalMessageComesWhenIdleWithTheLastFigures)
{
    writeFile("f", "1");
    QString percent, status;
    bool idleThen = false;
    // This step runs while the final message is open and go() has not returned yet, the one moment
    // at which the last figures can be read. It has to press the button itself, or the message
    // would stay open.
    script.then([&](QWidget* window) {
        percent = form.Label1->text();
        status = form.Label4->text();
        idleThen = idle();
        pressMessageButton(QMessageBox::Ok)(window);
    });
    go();
    expectScriptDone();
    EXPECT_EQ(percent, "100%");
    // The status names the file by its path in the source, not in the destination.
    EXPECT_EQ(status, pathText(src / "f"));
    EXPECT_TRUE(idleThen);
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label4->text(), "");
}

TEST_F(RunControl, AClickOnGoStartsTheRunOnceTheClickHasBeenDelivered)
{
    writeFile("f", "1");
    form.Text1[0]->setText(pathText(src));
    form.Text1[1]->setText(pathText(dst));
    // It starts as true so that the test also fails if the hook is never called.
    bool runningInsideTheClick = true;
    bool inTheClick = false;
    setRunHookForTesting([&] { runningInsideTheClick = inTheClick; });
    script.then(pressMessageButton(QMessageBox::Ok));
    inTheClick = true;
    // click() calls the connected slots before it returns, so inTheClick is true for as long as
    // the click is being delivered.
    form.Command1->click();
    inTheClick = false;
    EXPECT_EQ(form.Command1->text(), "GO");
    // Nothing has waited for this run as go() would, so events are processed here until the answer
    // is used and the window is idle, for 10 seconds at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && idle(); }, 10000));
    // The hook refers to local variables of this test and has to go before they do.
    setRunHookForTesting({});
    expectScriptDone();
    EXPECT_FALSE(runningInsideTheClick);
    EXPECT_EQ(script.seen, QStringList{kDone});
    EXPECT_EQ(treeOf(dst), (Tree{{"f", "1"}}));
}

TEST_F(RunControl, TheFinalMessageComesOnlyWhenEveryFileHasEnded)
{
    // Files large enough that workers are still copying when the walk ends.
    for (int i = 0; i < 12; ++i)
        writeLargeFile(src / ("large" + std::to_string(10 + i)), 4u << 20);
    Tree atTheMessage;
    QString status;
    script.then([&](QWidget* window) {
        // A file still being written at this moment would make the tree differ from the source.
        atTheMessage = treeOf(dst);
        status = form.Label4->text();
        pressMessageButton(QMessageBox::Ok)(window);
    });
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kDone});
    // EXPECT_EQ would print both trees with their contents on a mismatch; the number of entries is
    // enough here.
    EXPECT_TRUE(atTheMessage == treeOf(src)) << atTheMessage.size() << " entries at the message";
    // The numbers run from 10 + 0 to 10 + 11, all of two digits, so large21 is last by name as
    // well as by number.
    EXPECT_EQ(status, pathText(src / "large21"));
}

struct SeparatorCase {
    const char* name;
    const char* typedSuffix;  // after the IN folder's path
    const char* shownSuffix;
};

class TrailingSeparators : public RunControl, public ::testing::WithParamInterface<SeparatorCase> {};

// The handler writes the shortened paths back into both text boxes, where they are read after the
// run. A typed "//" comes back as "/", a single "/" disappears, and a path without one stays as
// typed.
TEST_P(TrailingSeparators, LoseOneSeparatorBeforeTheRun)
{
    script.then(pressMessageButton(QMessageBox::Ok));
    go(pathText(src) + GetParam().typedSuffix, pathText(dst) + GetParam().typedSuffix);
    expectScriptDone();
    EXPECT_EQ(form.Text1[0]->text(), pathText(src) + GetParam().shownSuffix);
    EXPECT_EQ(form.Text1[1]->text(), pathText(dst) + GetParam().shownSuffix);
}

INSTANTIATE_TEST_SUITE_P(Paths, TrailingSeparators,
                         ::testing::Values(SeparatorCase{"none", "", ""}, SeparatorCase{"one", "/", ""},
                                           SeparatorCase{"two_lose_only_the_last", "//", "/"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cutting the separator of "/" would leave an empty path, which is refused as a missing IN. The
// refusal seen here is the one for an OUT inside IN, as any folder lies inside the root, so the
// path did reach that check intact.
TEST_F(RunControl, TheRootKeepsItsSeparator)
{
    script.then(pressMessageButton(QMessageBox::Ok));
    go("/", pathText(dst));
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kOutInsideIn});
    EXPECT_EQ(form.Text1[0]->text(), "/");
}

TEST_F(RunControl, AMissingOrEmptyInIsRefused)
{
    writeFile("a-file", "x");
    // An empty path, a path to nothing and a path to a file: the last one exists but is no folder,
    // so a mere test for existence would not do.
    for (const QString& in : {QString(), pathText(src / "missing"), pathText(src / "a-file")}) {
        SCOPED_TRACE(in.toStdString());
        script.then(pressMessageButton(QMessageBox::Ok));
        go(in, pathText(dst));
        expectScriptDone();
        // Taking the entry out leaves script.seen empty for the next path.
        EXPECT_EQ(script.seen.takeLast(), kNoIn);
        EXPECT_TRUE(idle());
        EXPECT_TRUE(treeOf(dst).empty());
    }
}

TEST_F(RunControl, AMissingOutAnsweredNoEndsQuietly)
{
    writeFile("f", "1");
    script.then(pressMessageButton(QMessageBox::No));
    go(pathText(src), pathText(root / "new" / "out"));
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCreateOut});
    // The parent is checked, not just the OUT folder, so that a half-made chain would be noticed
    // too.
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_TRUE(idle());
}

TEST_F(RunControl, AMissingOutChainIsCreatedOnYes)
{
    writeFile("f", "1");
    bool yesIsDefault = false;
    script
        .then([&](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            // The default button is the one that Enter presses.
            yesIsDefault = box->defaultButton() == box->button(QMessageBox::Yes);
            pressMessageButton(QMessageBox::Yes)(window);
        })
        .then(pressMessageButton(QMessageBox::Ok));
    // The current folder belongs to the whole process, so creating the chain must not change it.
    const fs::path folderBefore = fs::current_path();
    go(pathText(src), pathText(dst / "a" / "b" / "c"));
    expectScriptDone();
    EXPECT_EQ(script.seen, (QStringList{kCreateOut, kDone}));
    EXPECT_TRUE(yesIsDefault);
    EXPECT_EQ(readFile(dst / "a" / "b" / "c" / "f"), "1");
    EXPECT_EQ(fs::current_path(), folderBefore);
}

TEST_F(RunControl, AnOutThatCannotBeCreatedIsReportedAndNothingRuns)
{
    writeFile("f", "1");
    writeFile("in-the-way", "a file", 0, dst);
    // The first path leads through a file, the second is empty. Both get the question first, and
    // the system's reason comes after the Yes.
    const std::pair<QString, QString> cases[] = {
        {pathText(dst / "in-the-way" / "sub"), "フォルダではありません"},
        {QString(), "ファイルまたはフォルダが見つかりません"},
    };
    for (const auto& [out, reason] : cases) {
        SCOPED_TRACE(out.toStdString());
        script.then(pressMessageButton(QMessageBox::Yes)).then(pressMessageButton(QMessageBox::Ok));
        go(pathText(src), out);
        expectScriptDone();
        // This takes out the report but leaves the question, so script.seen grows by one entry per
        // case and is not compared whole.
        EXPECT_EQ(script.seen.takeLast(), "Vantro: OUTフォルダを作成できませんでした。\n" + reason);
        EXPECT_TRUE(idle());
    }
    EXPECT_EQ(treeOf(dst), (Tree{{"in-the-way", "a file"}}));
}

// A nightly run of the command line holds its OUT as every run does; the
// window's run into it would undo that run's work.
TEST_F(RunControl, AnOutThatAnotherRunUsesIsRefusedAndNothingRuns)
{
    writeFile("f", "1");
    FolderLock nightlyRun;
    // Without the lock held the refusal below would prove nothing, so the test stops here if it
    // cannot be taken.
    ASSERT_EQ(nightlyRun.tryToTake(dst), LockOutcome::Held);
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen.takeLast(), "Vantro: 別の実行がOUTフォルダを使用中です。\n終わってから、もう一度実行してください。");
    EXPECT_TRUE(idle());
    EXPECT_TRUE(namesIn(dst).empty());
    // The same run goes through once the lock is released, which shows that the lock alone caused
    // the refusal.
    nightlyRun.release();
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    EXPECT_EQ(script.seen.takeLast(), kDone);
    EXPECT_EQ(treeOf(dst), (Tree{{"f", "1"}}));
}

TEST_F(RunControl, AnOutThatIsInOrInsideItIsRefused)
{
    writeFile("f", "1");
    fs::create_directory_symlink(src, root / "link-to-src");
    // IN itself, two paths below it that do not exist yet, and one that gets there through a link.
    // The check must therefore resolve links and cope with missing folders. It also comes before
    // the offer to create OUT, as a question would use up the one answer and leave the refusal
    // unexpected.
    for (const fs::path& out : {src, src / "sub", src / "new" / "deeper", root / "link-to-src" / "x"}) {
        SCOPED_TRACE(out.native());
        script.then(pressMessageButton(QMessageBox::Ok));
        go(pathText(src), pathText(out));
        expectScriptDone();
        EXPECT_EQ(script.seen.takeLast(), kOutInsideIn);
    }
    EXPECT_EQ(treeOf(src), (Tree{{"f", "1"}}));
}

TEST_F(RunControl, QuestionsOfTheRealWindowsAndTheirFlagsLastOneRun)
{
    writeFile("sub/f1", "new 1");
    writeFile("sub/f2", "new 2");
    writeFile("sub/f1", "old 1", 0, dst);
    writeFile("sub/f2", "old 2", 0, dst);
    // The folder sub exists on both sides and is asked about first. FILE_ALL given for one file
    // covers the other, so two conflicts take one question.
    script.then(pressCommand(FOLDER_YES)).then(pressCommand(FILE_ALL)).then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, (QStringList{"frmMSG", "frmMSG2", kDone}));
    EXPECT_EQ(treeOf(dst / "sub"), (Tree{{"f1", "new 1"}, {"f2", "new 2"}}));

    // The next run asks again.
    script.then(pressCommand(FOLDER_ALL)).then(pressCommand(FILE_NO)).then(pressCommand(FILE_NO));
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    // The first run left three entries. Had its FILE_ALL lasted, the second run would not have
    // asked about the files, yet frmMSG2 comes twice.
    EXPECT_EQ(script.seen.mid(3), (QStringList{"frmMSG", "frmMSG2", "frmMSG2", kDone}));
}

TEST_F(RunControl, CancelInAQuestionEndsTheRunAsCancelled)
{
    writeFile("f", "new");
    writeFile("f", "old", 0, dst);
    // Closing the question from its title bar counts as a cancel, so the one window left to answer
    // is the final message.
    script.then(closeFromTitleBar()).then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, (QStringList{"frmMSG2", kCancelled}));
    EXPECT_EQ(readFile(dst / "f"), "old");
}

TEST_F(RunControl, FailuresAreCountedAndListedInTheFinalMessage)
{
    writeFile("ok", "1");
    writeUncopyable("pipe");
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    const QStringList lines = script.seen[0].split('\n');
    // The message has the closing text, the count, a separator and then one line per failure.
    ASSERT_EQ(lines.size(), 4);
    // A run with failures still counts as completed.
    EXPECT_EQ(lines[0], kDone);
    EXPECT_EQ(lines[1], "処理できなかった項目が 1 件あります。");
    EXPECT_EQ(lines[2], "--");
    EXPECT_TRUE(lines[3].startsWith(pathText(src / "pipe") + ": ファイルをコピーできませんでした")) << lines[3].toStdString();
}

TEST_F(RunControl, PastTheKeptFailuresTheFinalMessageCountsAllAndSaysHowManyAreLeftOut)
{
    // Every file in the way of a folder is one failure: it is never copied.
    constexpr std::size_t kLeftOut = 2000;
    constexpr std::size_t kFifos = FailureLog::kKeptEntries + kLeftOut;
    for (std::size_t i = 0; i < kFifos; ++i)
        writeUncopyable("pipe" + std::to_string(i));
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    const QStringList lines = script.seen[0].split('\n');
    // Three lines of heading, the kept entries and one line for the rest.
    ASSERT_EQ(lines.size(), 3 + static_cast<qsizetype>(FailureLog::kKeptEntries) + 1);
    EXPECT_EQ(lines[1], QString("処理できなかった項目が %1 件あります。").arg(kFifos));
    EXPECT_EQ(lines[2], "--");
    // Any of the pipes may be listed first, so the path is not checked.
    EXPECT_TRUE(lines[3].contains(": ファイルをコピーできませんでした")) << lines[3].toStdString();
    EXPECT_EQ(lines.last(), QString("ほか %1 件は省略しました。").arg(kLeftOut));
}

TEST_F(RunControl, SystemReasonsAreWordedInJapanese)
{
    PermissionsBind permissions;
    // Root reads a file whatever its mode, and then nothing would fail.
    if (!permissions.ok())
        GTEST_SKIP() << "cannot make permissions bind here";
    writeFile("secret", "s");
    ::chmod((src / "secret").c_str(), 0);
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    // The end of the message is compared, so the reason in brackets must be the Japanese wording
    // alone.
    EXPECT_TRUE(script.seen[0].endsWith(pathText(src / "secret") + ": ファイルをコピーできませんでした (アクセスが拒否されました)"))
        << script.seen[0].toStdString();
}

} // namespace
} // namespace vantro::test
