/*
 * Drives the real Form1 through whole runs and checks the files, the messages shown and the state
 * of the window afterwards. A test writes files below src and dst, queues answers in the script
 * and starts the run; the script then answers the modal windows in that order and records them in
 * seen. Answers must be queued first, because the call that starts a run usually returns only
 * after its last window is closed. Runs that throw, are cancelled or lose the application's event
 * loop get there through a run hook, a polling timer or a callback ahead of a posted call. The
 * captions are tested last, mostly without a window.
 */
#include "confirmation.h"
#include "form1.h"
#include "modal_script.h"
#include "test_support.h"
#include "window_run.h"
#include "window_transfer_view.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace vantro::test {
namespace {

using Tree = std::map<std::string, std::string>;

// These are compared whole with entries of script.seen, so a changed wording or line break in the
// window shows up as a failure.
const QString kDone = "Vantro: 処理を完了しました。";
const QString kCancelled = "Vantro: 処理をキャンセルしました。";
const QString kNoIn = "Vantro: INフォルダが存在しません。";
const QString kCreateOut = "Vantro: OUTフォルダが存在しません。\nフォルダを作成しますか？";
const QString kOutInsideIn = "Vantro: OUTフォルダがINフォルダと同じか、その中にあります。";

// GoogleTest builds a new fixture for each test, so a window and a script serve one test, though
// they may see several runs in it.
class RunControl : public TransferTest {
protected:
    // The window has to be on screen, because tests below expect isVisible() to be true after a
    // cancel.
    RunControl() { form.show(); }

    // Types the two paths, picks the mode and runs GO's handler, which
    // returns once the run is over.
    void go(const QString& in, const QString& out, int mode = 0)
    {
        form.Text1[0]->setText(in);
        form.Text1[1]->setText(out);
        form.Combo1->setCurrentIndex(mode);
        // The handler is called directly instead of clicking the button: a click returns before
        // its run has begun, so the checks after go() would come too early.
        form.Command1_Click();
    }
    void go() { go(pathText(src), pathText(dst)); }

    // The script's answers were all used and nothing else came.
    void expectScriptDone()
    {
        EXPECT_TRUE(script.done());
        EXPECT_EQ(script.unexpected, 0) << script.seen.join(" | ").toStdString();
    }

    // GO from within the application's event loop, as in the program; the
    // loop ends after GO's handler at the latest. Returns once it has.
    void goInTheApplication()
    {
        // A zero timer fires once exec() below is processing events, so the run is nested in the
        // application's loop and can be hit by quit() or exit().
        QTimer::singleShot(0, &form, [this] {
            go();
            QCoreApplication::exit(0);
        });
        // It lives until exec() has returned and so covers the whole loop.
        const Deadline deadline(std::chrono::seconds(60), "the application's event loop");
        QCoreApplication::exec();
    }

    bool idle() const
    {
        // All the controls named here have to be usable again; one left disabled, or a caption
        // other than GO, makes this false.
        return form.Command1->text() == "GO" && form.Text1[0]->isEnabled() && form.Text1[1]->isEnabled()
               && form.Combo1->isEnabled() && form.Command2[0]->isEnabled() && form.Command2[1]->isEnabled();
    }

    // Declared before the script, the window is destroyed after it.
    Form1 form;
    ModalScript script;
};

// What a mode leaves on both sides. The name becomes part of the test's name.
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
    script.then(pressMessageButton(QMessageBox::Ok));
    go(pathText(src), pathText(dst), GetParam().mode);
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kDone});
    // Checking the source catches a copy that removes files and a move that leaves them.
    EXPECT_EQ(treeOf(src), GetParam().source);
    EXPECT_EQ(treeOf(dst), GetParam().destination);
    EXPECT_TRUE(idle());
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label4->text(), "");
}

// Folders appear as <dir> and files with their content. After a move the source still has the
// folder sub, but no files.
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
    // Called with the final message open, this reads the labels before they are cleared and must
    // then close the message itself.
    script.then([&](QWidget* window) {
        percent = form.Label1->text();
        status = form.Label4->text();
        idleThen = idle();
        pressMessageButton(QMessageBox::Ok)(window);
    });
    go();
    expectScriptDone();
    EXPECT_EQ(percent, "100%");
    EXPECT_EQ(status, pathText(src / "f"));
    // The controls are already enabled behind the message, while the labels keep the last figures
    // until it is answered.
    EXPECT_TRUE(idleThen);
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label4->text(), "");
}

TEST_F(RunControl, AClickOnGoStartsTheRunOnceTheClickHasBeenDelivered)
{
    writeFile("f", "1");
    form.Text1[0]->setText(pathText(src));
    form.Text1[1]->setText(pathText(dst));
    // True until the hook says otherwise, so a run that never starts cannot pass.
    bool runningInsideTheClick = true;
    bool inTheClick = false;
    setRunHookForTesting([&] { runningInsideTheClick = inTheClick; });
    script.then(pressMessageButton(QMessageBox::Ok));
    inTheClick = true;
    form.Command1->click();
    inTheClick = false;
    // The caption is still GO right after the click, as the run has merely been scheduled.
    EXPECT_EQ(form.Command1->text(), "GO");
    // The scheduled run needs a running event loop, which qWaitFor provides for up to 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return script.done() && idle(); }, 10000));
    // The hook holds references to locals and must not outlive them.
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
        // The comparison with the source below fails if a worker is still writing when the message
        // appears.
        atTheMessage = treeOf(dst);
        status = form.Label4->text();
        pressMessageButton(QMessageBox::Ok)(window);
    });
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kDone});
    EXPECT_TRUE(atTheMessage == treeOf(src)) << atTheMessage.size() << " entries at the message";
    // Numbering from 10 keeps the names at two digits, so that large21, made when i is 11, also
    // sorts last.
    EXPECT_EQ(status, pathText(src / "large21"));
}

// The same suffix is typed after both paths; shownSuffix is what must be left in the text boxes
// afterwards.
struct SeparatorCase {
    const char* name;
    const char* typedSuffix;  // after the IN folder's path
    const char* shownSuffix;
};

class TrailingSeparators : public RunControl, public ::testing::WithParamInterface<SeparatorCase> {};

TEST_P(TrailingSeparators, LoseOneSeparatorBeforeTheRun)
{
    script.then(pressMessageButton(QMessageBox::Ok));
    go(pathText(src) + GetParam().typedSuffix, pathText(dst) + GetParam().typedSuffix);
    expectScriptDone();
    // One separator at most is removed: src followed by "//" is shown as src followed by "/".
    EXPECT_EQ(form.Text1[0]->text(), pathText(src) + GetParam().shownSuffix);
    EXPECT_EQ(form.Text1[1]->text(), pathText(dst) + GetParam().shownSuffix);
}

INSTANTIATE_TEST_SUITE_P(Paths, TrailingSeparators,
                         ::testing::Values(SeparatorCase{"none", "", ""}, SeparatorCase{"one", "/", ""},
                                           SeparatorCase{"two_lose_only_the_last", "//", "/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunControl, TheRootKeepsItsSeparator)
{
    script.then(pressMessageButton(QMessageBox::Ok));
    go("/", pathText(dst));
    expectScriptDone();
    // An empty IN would give the message about a missing folder. Getting this one instead shows
    // that "/" was kept and then found to contain OUT.
    EXPECT_EQ(script.seen, QStringList{kOutInsideIn});
    EXPECT_EQ(form.Text1[0]->text(), "/");
}

TEST_F(RunControl, AMissingOrEmptyInIsRefused)
{
    writeFile("a-file", "x");
    // Covers no path, a path to nothing, and an existing path that is not a folder.
    for (const QString& in : {QString(), pathText(src / "missing"), pathText(src / "a-file")}) {
        SCOPED_TRACE(in.toStdString());
        script.then(pressMessageButton(QMessageBox::Ok));
        go(in, pathText(dst));
        expectScriptDone();
        // Removing the entry makes each pass start with an empty record.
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
    // The question is the whole record, so no final message follows a No.
    EXPECT_EQ(script.seen, QStringList{kCreateOut});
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
            yesIsDefault = box->defaultButton() == box->button(QMessageBox::Yes);
            pressMessageButton(QMessageBox::Yes)(window);
        })
        .then(pressMessageButton(QMessageBox::Ok));
    // Creating folders step by step must not move the process's current folder, which all its
    // relative paths depend on.
    const fs::path folderBefore = fs::current_path();
    // Three missing levels are created after a single question.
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
    // A path that runs through a file and an empty path fail for different reasons, and the
    // message has to pass on the right one.
    const std::pair<QString, QString> cases[] = {
        {pathText(dst / "in-the-way" / "sub"), "フォルダではありません"},
        {QString(), "ファイルまたはフォルダが見つかりません"},
    };
    for (const auto& [out, reason] : cases) {
        SCOPED_TRACE(out.toStdString());
        // Yes answers the question about creating OUT, Ok the report that it failed.
        script.then(pressMessageButton(QMessageBox::Yes)).then(pressMessageButton(QMessageBox::Ok));
        go(pathText(src), out);
        expectScriptDone();
        EXPECT_EQ(script.seen.takeLast(), "Vantro: OUTフォルダを作成できませんでした。\n" + reason);
        EXPECT_TRUE(idle());
    }
    // The blocking file is unchanged, and f was not copied.
    EXPECT_EQ(treeOf(dst), (Tree{{"in-the-way", "a file"}}));
}

TEST_F(RunControl, AnOutThatIsInOrInsideItIsRefused)
{
    writeFile("f", "1");
    fs::create_directory_symlink(src, root / "link-to-src");
    // Two of these folders do not exist and one is reached through a link, so comparing the typed
    // texts would not be enough. No question about creating them may come first.
    for (const fs::path& out : {src, src / "sub", src / "new" / "deeper", root / "link-to-src" / "x"}) {
        SCOPED_TRACE(out.native());
        script.then(pressMessageButton(QMessageBox::Ok));
        go(pathText(src), pathText(out));
        expectScriptDone();
        EXPECT_EQ(script.seen.takeLast(), kOutInsideIn);
    }
    // The refused runs created nothing inside IN.
    EXPECT_EQ(treeOf(src), (Tree{{"f", "1"}}));
}

TEST_F(RunControl, QuestionsOfTheRealWindowsAndTheirFlagsLastOneRun)
{
    writeFile("sub/f1", "new 1");
    writeFile("sub/f2", "new 2");
    writeFile("sub/f1", "old 1", 0, dst);
    writeFile("sub/f2", "old 2", 0, dst);
    // One answer for the folder, one for both files, one for the final message.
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
    // Skips the three entries of the first run. Two file questions show that the earlier answer
    // for all files was forgotten.
    EXPECT_EQ(script.seen.mid(3), (QStringList{"frmMSG", "frmMSG2", "frmMSG2", kDone}));
}

TEST_F(RunControl, CancelInAQuestionEndsTheRunAsCancelled)
{
    writeFile("f", "new");
    writeFile("f", "old", 0, dst);
    // The title bar's close stands for a cancel here, not for skipping this one file.
    script.then(closeFromTitleBar()).then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, (QStringList{"frmMSG2", kCancelled}));
    EXPECT_EQ(readFile(dst / "f"), "old");
}

TEST_F(RunControl, FailuresAreCountedAndListedInTheFinalMessage)
{
    writeFile("ok", "1");
    ::mkfifo((src / "pipe").c_str(), 0600);
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    const QStringList lines = script.seen[0].split('\n');
    ASSERT_EQ(lines.size(), 4);
    // Failures do not turn the run into a cancelled one.
    EXPECT_EQ(lines[0], kDone);
    EXPECT_EQ(lines[1], "処理できなかった項目が 1 件あります。");
    EXPECT_EQ(lines[2], "--");
    EXPECT_TRUE(lines[3].startsWith(pathText(src / "pipe") + ": ファイルをコピーできませんでした")) << lines[3].toStdString();
}

TEST_F(RunControl, PastTheKeptFailuresTheFinalMessageCountsAllAndSaysHowManyAreLeftOut)
{
    // Every FIFO is one failure: it is never copied.
    constexpr std::size_t kLeftOut = 2000;
    constexpr std::size_t kFifos = FailureLog::kKeptEntries + kLeftOut;
    // The exact number matters for the counts below, so the test stops at the first FIFO that
    // cannot be made.
    for (std::size_t i = 0; i < kFifos; ++i)
        ASSERT_EQ(::mkfifo((src / ("pipe" + std::to_string(i))).c_str(), 0600), 0);
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    const QStringList lines = script.seen[0].split('\n');
    // The heading takes three lines and the note about omitted entries one, so the message stays
    // bounded however many items fail.
    ASSERT_EQ(lines.size(), 3 + static_cast<qsizetype>(FailureLog::kKeptEntries) + 1);
    // The count includes the failures that are not listed.
    EXPECT_EQ(lines[1], QString("処理できなかった項目が %1 件あります。").arg(kFifos));
    EXPECT_EQ(lines[2], "--");
    EXPECT_TRUE(lines[3].contains(": ファイルをコピーできませんでした")) << lines[3].toStdString();
    EXPECT_EQ(lines.last(), QString("ほか %1 件は省略しました。").arg(kLeftOut));
}

TEST_F(RunControl, SystemReasonsAreWordedInJapanese)
{
    PermissionsBind permissions;
    // Mode 0 does not stop root from reading, so without binding permissions there would be no
    // failure to word.
    if (!permissions.ok())
        GTEST_SKIP() << "cannot make permissions bind here";
    writeFile("secret", "s");
    ::chmod((src / "secret").c_str(), 0);
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    ASSERT_EQ(script.seen.size(), 1);
    EXPECT_TRUE(script.seen[0].endsWith(pathText(src / "secret") + ": ファイルをコピーできませんでした (アクセスが拒否されました)"))
        << script.seen[0].toStdString();
}

// --- a run that throws ---------------------------------------------------------

class ThrowingRun : public RunControl {
protected:
    // The hook is not part of the fixture and would be called in later tests. Clearing it here
    // also covers a test that ends early.
    ~ThrowingRun() override { setRunHookForTesting({}); }
};

TEST_F(ThrowingRun, AnExceptionReturnsTheWindowToIdleAndSaysTheRunStopped)
{
    writeFile("f", "1");
    bool runningThen = false;
    setRunHookForTesting([&] {
        // Read inside the run, where the caption has changed and the input is locked; without this
        // the idle check afterwards would prove little.
        runningThen = form.Command1->text() == kRunningCaption && !form.Text1[0]->isEnabled();
        throw std::runtime_error("no room for the walk");
    });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_TRUE(runningThen);
    // The text of the exception forms the second line of the message.
    EXPECT_EQ(script.seen, QStringList{"Vantro: 内部エラーのため処理を中止しました。\nno room for the walk"});
    EXPECT_TRUE(idle());
    EXPECT_EQ(form.Label4->text(), "");
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(ThrowingRun, AnythingThrownIsCaughtAndTheNextRunGoesThrough)
{
    writeFile("f", "1");
    // An int has no what(), so the message ends after its first line. A handler for std::exception
    // alone would let it through.
    setRunHookForTesting([] { throw 42; });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{"Vantro: 内部エラーのため処理を中止しました。"});
    EXPECT_TRUE(idle());

    // The next run goes without the hook, to show that nothing of the failed run is left in the
    // window's state.
    setRunHookForTesting({});
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen.last(), kDone);
    EXPECT_EQ(treeOf(dst), (Tree{{"f", "1"}}));
}

// --- cancel -----------------------------------------------------------------

TEST_F(RunControl, CancelBeforeTheTransferStopsEverything)
{
    writeFile("f", "1");
    script.then(pressMessageButton(QMessageBox::Ok));
    // The cancel comes before anything is transferred: from the window's
    // thread, while the run waits between its count and its transfer.
    setRunHookForTesting([this] { form.Command1_Click(); });
    // The handler starts a run when the window is idle and cancels when one is going on, so the
    // call made in the hook is a cancel.
    go();
    setRunHookForTesting({});
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_TRUE(treeOf(dst).empty());
}

// The timer ticks on the window's thread while go() processes events there. A test sets action
// before the run, and it is carried out once in the middle of the copy.
class CancelDuringALargeFile : public RunControl {
protected:
    CancelDuringALargeFile()
    {
        // 256 MiB keep the copy going long enough for a tick to land in it.
        writeLargeFile(src / "large", 256u << 20);
        // Acts once the counting pass is over and the copy is under way.
        QObject::connect(&poll, &QTimer::timeout, [this] {
            // The count has to be over, the run still going and the action not yet used. Acting
            // earlier would cancel the count instead of the copy.
            if (countDone(form) && form.Command1->text() != "GO" && action) {
                // Emptied before it is called, so a tick that arrives while the action runs cannot
                // repeat it. An empty action afterwards also tells the tests that it was carried
                // out.
                std::exchange(action, nullptr)();
            }
        });
        poll.start(1);
    }

    QTimer poll;
    std::function<void()> action;
};

TEST_F(CancelDuringALargeFile, TheCancelButtonWorksWhileItIsCopied)
{
    action = [this] { form.Command1->click(); };
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_FALSE(action);
    // The partly copied file must be gone too.
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(CancelDuringALargeFile, ACloseRequestCancelsAndTheWindowStays)
{
    action = [this] { form.close(); };
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_FALSE(action);
    // A close request during a run is turned into a cancel, and the window refuses to close.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(treeOf(dst).empty());
    EXPECT_TRUE(form.close());  // idle now: the close goes through
}

// Two ways to cancel, both applied from outside the question.
struct PostedQuestionCase {
    const char* name;
    std::function<void(Form1&)> cancel;
};

class ACancelBeforeAPostedQuestion : public RunControl, public ::testing::WithParamInterface<PostedQuestionCase> {};

TEST_P(ACancelBeforeAPostedQuestion, AnswersItWithoutShowingIt)
{
    writeFile("f", "new");
    writeFile("f", "old", 0, dst);
    // Cancels after the run has posted its question to the window's thread but before the window
    // handles it.
    BeforeThePostedCall cancel(form, [this] { GetParam().cancel(form); });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    // Without this the test could pass on a cancel that never happened at the intended moment.
    EXPECT_TRUE(cancel.done());
    // There is no frmMSG2 in the record, so the question was answered without being opened.
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_EQ(readFile(dst / "f"), "old");
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(idle());
}

INSTANTIATE_TEST_SUITE_P(
    , ACancelBeforeAPostedQuestion,
    ::testing::Values(PostedQuestionCase{"close_request", [](Form1& form) { form.close(); }},
                      PostedQuestionCase{"cancel_click", [](Form1& form) { form.Command1->click(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the application quits during a run ---------------------------------------

struct LeaveCase {
    const char* name;
    void (*leave)();
    QStringList seen;
};

class TheApplicationQuitsDuringALargeFile : public CancelDuringALargeFile,
                                           public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(TheApplicationQuitsDuringALargeFile, TheRunIsCancelledAndEnds)
{
    action = GetParam().leave;
    // quit needs one Ok for the message about the cancel. exit needs none, as the message's own
    // loop ends at once, and a queued answer would stay unused.
    for (int i = 0; i < GetParam().seen.size(); ++i)
        script.then(pressMessageButton(QMessageBox::Ok));
    goInTheApplication();
    expectScriptDone();
    EXPECT_EQ(script.seen, GetParam().seen);
    EXPECT_FALSE(action);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(treeOf(dst).empty());
}

// quit() asks every window to close, which a running window takes as a
// cancel; exit() ends every event loop, the final message's too.
INSTANTIATE_TEST_SUITE_P(, TheApplicationQuitsDuringALargeFile,
                         ::testing::Values(LeaveCase{"quit", [] { QCoreApplication::quit(); }, {kCancelled}},
                                           LeaveCase{"exit", [] { QCoreApplication::exit(0); }, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The run waits for the answer on the window's thread, which the exit must
// not leave unanswered.
class TheApplicationExitsWithAQuestion : public RunControl {
protected:
    // The same name on both sides makes the run stop and ask about f.
    TheApplicationExitsWithAQuestion()
    {
        writeFile("f", "new");
        writeFile("f", "old", 0, dst);
    }

    // The old content shows that an exit is not taken as leave to overwrite.
    void expectCancelled()
    {
        EXPECT_EQ(readFile(dst / "f"), "old");
        EXPECT_TRUE(idle());
        EXPECT_TRUE(form.isVisible());
    }
};

TEST_F(TheApplicationExitsWithAQuestion, PostedAndNotYetShown)
{
    // The exit is requested while the question is still waiting in the queue.
    BeforeThePostedCall exit(form, [] { QCoreApplication::exit(0); });
    goInTheApplication();
    expectScriptDone();
    EXPECT_TRUE(exit.done());
    // Neither the question nor a final message was recorded.
    EXPECT_EQ(script.seen, QStringList{});
    expectCancelled();
}

TEST_F(TheApplicationExitsWithAQuestion, WhileItIsOpen)
{
    // This step presses no button; the exit alone has to end the question's loop and let the run
    // finish.
    script.then([](QWidget*) { QCoreApplication::exit(0); });
    goInTheApplication();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{"frmMSG2"});
    expectCancelled();
}

// The caption follows the window at each frame: the run tells only what it
// counts and how far it has got.
struct CaptionCase {
    const char* name;
    bool minimized;
    bool counting;
    std::string path;
    std::optional<int> percent;
    std::optional<std::string> caption;
};

class RunCaptions : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(RunCaptions, ShowProgressOnlyWhileMinimized)
{
    const CaptionCase& c = GetParam();
    // Called as a plain function of its arguments, so no window is needed.
    EXPECT_EQ(runCaption(c.minimized, c.counting, c.path, c.percent), c.caption);
}

// While counting, the caption takes the path from its last slash on, so /home/me/photos gives
// /photos and a bare name is used whole. The percent is padded to three digits, 34 becoming 034,
// and is not capped at 100. A window that is not minimized gets Vantro whatever the other values
// are.
INSTANTIATE_TEST_SUITE_P(
    , RunCaptions,
    ::testing::Values(CaptionCase{"counting_minimized", true, true, "/home/me/photos", std::nullopt, "Check:/photos"},
                      CaptionCase{"counting_a_bare_name", true, true, "photos", std::nullopt, "Check:photos"},
                      CaptionCase{"counting_shown", false, true, "/home/me/photos", std::nullopt, "Vantro"},
                      CaptionCase{"percent_minimized", true, false, "/a/f", 34, "Vntro:034%"},
                      CaptionCase{"past_a_hundred", true, false, "/a/f", 200, "Vntro:200%"},
                      CaptionCase{"restored", false, false, "/a/f", 34, "Vantro"},
                      CaptionCase{"nothing_handled_yet_keeps_it", true, false, "/a", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunControl, AMinimizedWindowShowsThePercentInItsCaption)
{
    // Both files are empty, yet handling them still brings the figure to 100%.
    writeFile("1", "");
    writeFile("2", "");
    // Minimized before the run, so the caption shows progress from the start.
    form.showMinimized();
    QString minimizedCaption;
    script.then([&](QWidget* box) {
        // Read with the final message open, when the caption still has the run's last figure.
        minimizedCaption = form.windowTitle();
        pressMessageButton(QMessageBox::Ok)(box);
    });
    go();
    EXPECT_EQ(minimizedCaption, "Vntro:100%");
    expectScriptDone();
}

} // namespace
} // namespace vantro::test
