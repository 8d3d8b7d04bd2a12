#include "confirmation.h"
#include "desktop_support.h"
#include "frm_msg.h"
#include "private_session.h"
#include "progress_texts.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace vantro::test {
namespace {

using DesktopInput = DesktopTest;

TEST_F(DesktopInput, AClickOnGoRunsTheCopy)
{
    writeFile("f", "1");
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    script.then(pressMessageButton(QMessageBox::Ok));
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }));
    EXPECT_EQ(script.seen, QStringList{"Vantro: 処理を完了しました。"});
    EXPECT_EQ(readFile(dst / "f"), "1");
}

TEST_F(DesktopInput, KeysReachTheBoxThatWasClicked)
{
    form->Text1[1]->clear();
    input->moveOnto(*form->Text1[1]);
    input->click();
    ASSERT_TRUE(waitFor([&] { return form->Text1[1]->hasFocus(); }));
    for (const char* key : {"slash", "t", "m", "p"})
        input->typeKey(key);
    EXPECT_TRUE(waitFor([&] { return form->Text1[1]->text() == "/tmp"; })) << form->Text1[1]->text().toStdString();
}

// The file question comes from the run's own thread, as a real window: a
// click on one of its buttons, or a key, answers it, and the run goes on
// with that answer.
struct QuestionCase {
    const char* name;
    int button;       // clicked; -1: Enter pressed instead
    const char* kept; // what OUT's file holds afterwards
};

class FileQuestionByHand : public DesktopTest, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(FileQuestionByHand, AnswersTheRun)
{
    const QuestionCase& c = GetParam();
    writeFile("same", "new", 2'000'000'000);
    writeFile("other", "other");
    writeFile("same", "old", 1'000'000'000, dst);
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    bool answeredByHand = false;
    script.then([&](QWidget* window) {
        auto* question = qobject_cast<ConfirmationWindow*>(window);
        if (!question)
            return;
        answeredByHand = true;
        if (c.button < 0) {
            // The window takes the keyboard focus by itself; a key sent
            // before the server moved it would go to the blocked main window.
            if (!waitForKeyboardFocus(*question)) {
                ADD_FAILURE() << "the question did not take the keyboard focus";
                return;
            }
            input->typeKey("Return");
            return;
        }
        if (!QTest::qWaitForWindowExposed(question, 5000)) {
            ADD_FAILURE() << "the question was not shown";
            return;
        }
        input->moveOnto(*question->Command1[static_cast<std::size_t>(c.button)]);
        input->click();
    });
    script.then(pressMessageButton(QMessageBox::Ok));
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 20000)) << "the run did not end";
    EXPECT_TRUE(answeredByHand);
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(script.seen, (QStringList{"frmMSG2", "Vantro: 処理を完了しました。"}));
    EXPECT_EQ(readFile(dst / "same"), c.kept);
    EXPECT_EQ(readFile(dst / "other"), "other");
}

INSTANTIATE_TEST_SUITE_P(, FileQuestionByHand,
                         ::testing::Values(QuestionCase{"click_no", FILE_NO, "old"},
                                           QuestionCase{"click_yes", FILE_YES, "new"},
                                           QuestionCase{"enter_is_yes", -1, "new"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen reader ignores modality: it can press キャンセル of the main window
// while a file question is shown. That answers the question キャンセル, and
// the file it asked about stays as it was.
TEST_F(DesktopInput, AScreenReadersCancelOfTheRunClosesTheQuestionShown)
{
    if (!privateSession().hasAccessibilityBus())
        GTEST_SKIP() << privateSession().whyNoAccessibilityBus();
    writeFile("same", "new", 2'000'000'000);
    writeFile("same", "old", 1'000'000'000, dst);
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    const QString mainWindowsCancel = QString(kProgramTitle) + ">" + kRunningCaption;
    bool closedByTheCancel = false;
    script.then([&](QWidget* window) {
        QPointer question = qobject_cast<ConfirmationWindow*>(window);
        ASSERT_TRUE(question && QTest::qWaitForWindowExposed(question, 5000)) << "no question shown";
        QProcess probe;
        probe.start(ATSPI_PROBE_PATH, {"--press", mainWindowsCancel});
        // The window answers the probe's calls meanwhile.
        ASSERT_TRUE(waitFor([&] { return probe.state() == QProcess::NotRunning; }, 20000));
        ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        closedByTheCancel = waitFor([&] { return !question || !question->isVisible(); });
    });
    script.then(pressMessageButton(QMessageBox::Ok));
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 30000)) << "the run did not end";
    EXPECT_TRUE(closedByTheCancel) << "the question stayed after the cancel";
    EXPECT_EQ(script.seen, (QStringList{"frmMSG2", "Vantro: 処理をキャンセルしました。"}));
    EXPECT_EQ(readFile(dst / "same"), "old");
}

} // namespace
} // namespace vantro::test
