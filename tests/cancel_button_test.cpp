#include "desktop_support.h"
#include "window_run.h"
#include "private_session.h"
#include "share_leftovers.h"
#include "ssh_share.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <chrono>

namespace vantro::test {
namespace {

const QString kCancelled = "Vantro: 処理をキャンセルしました。";

class CancelButton : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        form->Text1[0]->setText(pathText(src));
        form->Text1[1]->setText(pathText(dst));
        script.then(pressMessageButton(QMessageBox::Ok));
    }
    void TearDown() override
    {
        setRunHookForTesting({});
        DesktopTest::TearDown();
    }

    void writeSmallFiles(int count)
    {
        for (int i = 0; i < count; ++i)
            writeFile("d" + std::to_string(i % 20) + "/f" + std::to_string(i), "small");
    }

    // GO with a real click; returns once the run has ended and its message
    // has been answered.
    void clickGoAndWaitForTheEnd()
    {
        input->moveOnto(*form->Command1);
        input->click();
        ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 60000)) << "the run did not end";
        EXPECT_EQ(script.unexpected, 0);
    }
};

// The hook runs once the count is over; what it sends reaches the window at
// the transfer's own event points.

TEST_F(CancelButton, AClickDuringManySmallFilesCancels)
{
    writeSmallFiles(1000);
    setRunHookForTesting([&] {
        input->moveOnto(*form->Command1);
        input->click();
    });
    clickGoAndWaitForTheEnd();
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_LT(treeOf(dst).size(), treeOf(src).size());
}

TEST_F(CancelButton, AClickDuringOneLargeFileCancels)
{
    writeLargeFile(src / "large", 512u << 20);
    Steps steps;
    // The count is over and the file is under way.
    steps.when([&] { return countDone(*form) && !idle(); },
               [&] {
                   input->moveOnto(*form->Command1);
                   input->click();
               });
    clickGoAndWaitForTheEnd();
    EXPECT_TRUE(steps.done());
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_TRUE(treeOf(dst).empty());
}

TEST_F(CancelButton, SpaceOnTheFocusedButtonCancels)
{
    writeSmallFiles(1000);
    bool focused = false;
    setRunHookForTesting([&] {
        focused = form->Command1->hasFocus();  // the click on GO gave it the focus
        input->typeKey("space");
    });
    clickGoAndWaitForTheEnd();
    EXPECT_TRUE(focused);
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_LT(treeOf(dst).size(), treeOf(src).size());
}

// A close request, as a window manager or `wmctrl -c` sends it, closes an
// idle window, every time.
TEST_F(CancelButton, ACloseRequestClosesAnIdleWindowEveryTime)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        input->requestClose(*form);
        ASSERT_TRUE(waitFor([&] { return !form->isVisible(); }, 2000)) << "the request was lost";
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 5000));
    }
}

// During a run the request cancels it, and the window stays.
TEST_F(CancelButton, ACloseRequestDuringARunCancelsItEveryTime)
{
    writeSmallFiles(20000);
    const std::size_t entriesInIn = treeOf(src).size();
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::remove_all(dst);
        fs::create_directory(dst);
        if (attempt > 0)
            script.then(pressMessageButton(QMessageBox::Ok));  // the first one is the fixture's
        setRunHookForTesting([&] { input->requestClose(*form); });
        clickGoAndWaitForTheEnd();
        EXPECT_EQ(script.seen.last(), kCancelled);
        EXPECT_TRUE(form->isVisible());
        EXPECT_LT(treeOf(dst).size(), entriesInIn);
    }
}

// A close request that the window takes after the run has posted a
// question, and before the question shows, answers it: no window opens.
TEST_F(CancelButton, ACloseRequestBeforeAPostedQuestionShowsNoQuestion)
{
    writeFile("f", "new");
    writeFile("f", "old", 0, dst);
    BeforeThePostedCall close(*form, [&] {
        input->requestClose(*form);
        EXPECT_TRUE(waitFor([&] { return form->currentRun()->cancelled(); })) << "the request was lost";
    });
    clickGoAndWaitForTheEnd();
    EXPECT_TRUE(close.done());
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_EQ(readFile(dst / "f"), "old");
    EXPECT_TRUE(form->isVisible());
}

// Where the probe found the button: the centre of its extents.
std::optional<QPoint> centreOfExtents(const QByteArray& output)
{
    const QList<QByteArray> numbers = output.trimmed().split(' ');
    if (numbers.size() != 4)
        return std::nullopt;
    return QPoint(numbers[0].toInt() + numbers[2].toInt() / 2, numbers[1].toInt() + numbers[3].toInt() / 2);
}

TEST_F(CancelButton, AClickRightAfterAScreenReaderReadTheButtonCancels)
{
    if (!privateSession().hasAccessibilityBus())
        GTEST_SKIP() << privateSession().whyNoAccessibilityBus();
    writeSmallFiles(1000);
    QByteArray probeSaid;
    setRunHookForTesting([&] {
        QProcess probe;
        probe.start(ATSPI_PROBE_PATH, {"--extents", kRunningCaption});
        // The run's events go on meanwhile: the probe's questions are answered there.
        ASSERT_TRUE(waitFor([&] { return probe.state() == QProcess::NotRunning; }, 20000));
        probeSaid = probe.readAllStandardOutput();
        const std::optional<QPoint> centre = centreOfExtents(probeSaid);
        ASSERT_TRUE(centre) << probeSaid.toStdString() << probe.readAllStandardError().toStdString();
        input->moveTo(*centre);
        input->click();
    });
    clickGoAndWaitForTheEnd();
    EXPECT_FALSE(probeSaid.isEmpty());
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    EXPECT_LT(treeOf(dst).size(), treeOf(src).size());
}

// OUT on a share 40 ms a round trip away, as across a city.
class CancelButtonOnAFarShare : public CancelButton {
protected:
    void SetUp() override
    {
        CancelButton::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!share.mounted())
            GTEST_SKIP() << share.reason();
        fs::create_directory(share.path() / "backup");
        form->Text1[1]->setText(pathText(share.path() / "backup"));
    }

    fs::path servedOut() const { return share.served() / "backup"; }

    support::SshShare share{root, {.oneWay = std::chrono::milliseconds(20)}};
};

// The click comes while copies are under way in several folders: OUT then
// holds whole copies only, and no folder made ahead of them.
TEST_F(CancelButtonOnAFarShare, AClickAmongSmallFilesLeavesWholeCopiesOnly)
{
    for (int i = 0; i < 96; ++i)
        writeFile("d" + std::to_string(i % 12) + "/f" + std::to_string(i), "small file " + std::to_string(i));
    Steps steps;
    steps.when([&] { return namedCopiesIn(servedOut()) >= 3; },
               [&] {
                   input->moveOnto(*form->Command1);
                   input->click();
               });
    clickGoAndWaitForTheEnd();
    EXPECT_TRUE(steps.done());
    EXPECT_EQ(script.seen, QStringList{kCancelled});
    std::vector<std::string> wrong;
    EXPECT_TRUE(waitFor([&] { return (wrong = leftBehind(servedOut(), src)).empty(); }, 30000)) << firstFew(wrong);
    EXPECT_LT(namedCopiesIn(servedOut()), std::size_t{96});
}

} // namespace
} // namespace vantro::test
