// Runs of the real window that end before their end: a run that throws, a
// cancel before or during the transfer or before a posted question, and the
// application quitting or exiting during a run.

#include "form1.h"
#include "modal_script.h"
#include "run_control_fixture.h"
#include "test_support.h"
#include "window_run.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <stdexcept>
#include <utility>

namespace vantro::test {
namespace {

// --- a run that throws ---------------------------------------------------------

class ThrowingRun : public RunControl {
protected:
    ~ThrowingRun() override { setRunHookForTesting({}); }
};

TEST_F(ThrowingRun, AnExceptionReturnsTheWindowToIdleAndSaysTheRunStopped)
{
    writeFile("f", "1");
    bool runningThen = false;
    setRunHookForTesting([&] {
        runningThen = form.Command1->text() == kRunningCaption && !form.Text1[0]->isEnabled();
        throw std::runtime_error("no room for the walk");
    });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_TRUE(runningThen);
    EXPECT_EQ(script.seen, QStringList{"Vantro: 内部エラーのため処理を中止しました。\nno room for the walk"});
    EXPECT_TRUE(idle());
    EXPECT_EQ(form.Label4->text(), "");
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(ThrowingRun, AnythingThrownIsCaughtAndTheNextRunGoesThrough)
{
    writeFile("f", "1");
    setRunHookForTesting([] { throw 42; });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{"Vantro: 内部エラーのため処理を中止しました。"});
    EXPECT_TRUE(idle());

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
    go();
    setRunHookForTesting({});
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_TRUE(treeOf(dst).empty());
}

class CancelDuringALargeFile : public RunControl {
protected:
    CancelDuringALargeFile()
    {
        writeLargeFile(src / "large", 256u << 20);
        // Acts once the counting pass is over and the copy is under way.
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (countDone(form) && form.Command1->text() != "GO" && action) {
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
    EXPECT_TRUE(treeOf(dst).empty());
}

// The click cancels as it is clicked, so that no click on キャンセル can
// come after the run's end and start another.
TEST_F(CancelDuringALargeFile, TheCancelButtonCancelsAsItIsClicked)
{
    bool cancelledAtOnce = false;
    action = [this, &cancelledAtOnce] {
        form.Command1->click();
        cancelledAtOnce = form.currentRun() && form.currentRun()->cancelled();
    };
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_TRUE(cancelledAtOnce);
    EXPECT_EQ(script.seen, QStringList{kCancelled});
}

TEST_F(CancelDuringALargeFile, ACloseRequestCancelsAndTheWindowStays)
{
    action = [this] { form.close(); };
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_FALSE(action);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(treeOf(dst).empty());
    EXPECT_TRUE(form.close());  // idle now: the close goes through
}

struct PostedQuestionCase {
    const char* name;
    std::function<void(Form1&)> cancel;
};

class ACancelBeforeAPostedQuestion : public RunControl, public ::testing::WithParamInterface<PostedQuestionCase> {};

TEST_P(ACancelBeforeAPostedQuestion, AnswersItWithoutShowingIt)
{
    writeFile("f", "new");
    writeFile("f", "old", 0, dst);
    BeforeThePostedCall cancel(form, [this] { GetParam().cancel(form); });
    script.then(pressMessageButton(QMessageBox::Ok));
    go();
    expectScriptDone();
    EXPECT_TRUE(cancel.done());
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
    TheApplicationExitsWithAQuestion()
    {
        writeFile("f", "new");
        writeFile("f", "old", 0, dst);
    }

    void expectCancelled()
    {
        EXPECT_EQ(readFile(dst / "f"), "old");
        EXPECT_TRUE(idle());
        EXPECT_TRUE(form.isVisible());
    }
};

TEST_F(TheApplicationExitsWithAQuestion, PostedAndNotYetShown)
{
    BeforeThePostedCall exit(form, [] { QCoreApplication::exit(0); });
    goInTheApplication();
    expectScriptDone();
    EXPECT_TRUE(exit.done());
    EXPECT_EQ(script.seen, QStringList{});
    expectCancelled();
}

TEST_F(TheApplicationExitsWithAQuestion, WhileItIsOpen)
{
    script.then([](QWidget*) { QCoreApplication::exit(0); });
    goInTheApplication();
    expectScriptDone();
    EXPECT_EQ(script.seen, QStringList{"frmMSG2"});
    expectCancelled();
}

} // namespace
} // namespace vantro::test
