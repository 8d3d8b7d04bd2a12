// The main window keeps the desktop's conventions for tabbed windows, as a
// user at the keyboard and a screen reader meet them: real keys through the
// X server, the window read through AT-SPI by a probe of its own.

#include "desktop_support.h"
#include "private_session.h"
#include "tab_strip.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QWindow>

#include <initializer_list>

namespace vantro::test {
namespace {

// What the probe prints, with the window's events let through meanwhile:
// the window answers the probe's questions in them.
QString probeSays(const QStringList& arguments)
{
    QProcess probe;
    probe.start(ATSPI_PROBE_PATH, arguments);
    if (!QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 20000))
        return "the probe did not end";
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The captions of the page tabs that AT-SPI shows as selected.
QStringList selectedTabs()
{
    QStringList selected;
    for (const QString& line : probeSays({"--tabs"}).split('\n')) {
        const QStringList fields = line.split('\t');
        if (fields.size() == 2 && fields[1] == "selected")
            selected << fields[0];
    }
    return selected;
}

class TabKeys : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!privateSession().hasAccessibilityBus())
            GTEST_SKIP() << privateSession().whyNoAccessibilityBus();
    }

    QTabBar* tabs() const { return form->TabStrip1->tabBar(); }
};

struct TabKeyStep {
    std::initializer_list<const char*> keys;
    const char* selected;  // the tab current afterwards
};

// From the first tab, forwards and back by both pairs of keys, round both ends.
const TabKeyStep kRoundTheTabs[] = {
    {{"Control_L", "Tab"}, "Folder2"},
    {{"Control_L", "Next"}, "Folder3"},
    {{"Control_L", "Shift_L", "Tab"}, "Folder2"},
    {{"Control_L", "Prior"}, "Folder1"},
    {{"Control_L", "Prior"}, "Folder5"},
    {{"Control_L", "Shift_L", "Tab"}, "Folder4"},
    {{"Control_L", "Next"}, "Folder5"},
    {{"Control_L", "Tab"}, "Folder1"},
};

TEST_F(TabKeys, SwitchTabsFromALineEditAndTheSelectedTabFollows)
{
    input->moveOnto(*form->Text1[0]);
    input->click();
    ASSERT_TRUE(waitFor([&] { return form->Text1[0]->hasFocus(); }));
    EXPECT_EQ(selectedTabs(), QStringList{"Folder1"});
    for (const TabKeyStep& step : kRoundTheTabs) {
        SCOPED_TRACE(step.selected);
        input->typeKeys(step.keys);
        EXPECT_TRUE(waitFor([&] { return form->TabStrip1->selectedCaption() == step.selected; }))
            << form->TabStrip1->selectedCaption().toStdString();
        EXPECT_EQ(form->currentSection(), step.selected);
        EXPECT_EQ(selectedTabs(), QStringList{step.selected});
        EXPECT_TRUE(form->Text1[0]->hasFocus());
    }
}

TEST_F(TabKeys, SwitchTabsWhereverTheFocusIs)
{
    QWidget* const places[] = {tabs(),          form->Command3, form->Text1[0],   form->Command2[0],
                               form->Combo1,    form->Command1, form->Command4,   form->Option1[0],
                               form->Option1[1], form->Text1[1], form->Command2[1], form->Picture1};
    for (QWidget* place : places) {
        SCOPED_TRACE(place->objectName().toStdString());
        place->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return place->hasFocus(); }));
        const int before = tabs()->currentIndex();
        input->typeKeys({"Control_L", "Next"});
        EXPECT_TRUE(waitFor([&] { return tabs()->currentIndex() == (before + 1) % 5; }));
        input->typeKeys({"Control_L", "Shift_L", "Tab"});
        EXPECT_TRUE(waitFor([&] { return tabs()->currentIndex() == before; }));
        EXPECT_TRUE(place->hasFocus());
        EXPECT_EQ(form->Combo1->currentIndex(), 0) << "a key for the tabs changed the mode";
        EXPECT_EQ(form->Option1[0]->isChecked(), true) << "a key for the tabs changed the date format";
    }
}

// A screen reader hears the tab that was left and the new one.
TEST_F(TabKeys, ASwitchIsAnnounced)
{
    form->Text1[1]->setFocus();
    QProcess listener;
    listener.start(ATSPI_PROBE_PATH, {"--events"});
    ASSERT_TRUE(waitFor([&] { return listener.canReadLine(); }, 10000)) << "the probe is not listening";
    ASSERT_EQ(listener.readLine().trimmed(), "ready");
    // The window learns that someone listens through the registry's signal;
    // from then on a move of the focus is heard.
    bool inTheOutBox = true;
    const bool announcing = waitFor(
        [&] {
            inTheOutBox = !inTheOutBox;
            form->Text1[inTheOutBox ? 1 : 0]->setFocus();
            return listener.canReadLine();
        },
        10000);
    ASSERT_TRUE(announcing) << "the window announces no change of the focus";
    form->Text1[1]->setFocus();
    ASSERT_TRUE(waitFor([&] { return form->Text1[1]->hasFocus(); }));
    input->typeKeys({"Control_L", "Tab"});
    QStringList heard;
    const QStringList expected = {"selected\t1\tpage tab\tFolder2", "selected\t0\tpage tab\tFolder1"};
    EXPECT_TRUE(waitFor(
        [&] {
            while (listener.canReadLine())
                heard << QString::fromUtf8(listener.readLine()).trimmed();
            return std::all_of(expected.begin(), expected.end(), [&](const QString& e) { return heard.contains(e); });
        },
        10000))
        << heard.join(" | ").toStdString();
    listener.closeWriteChannel();
    EXPECT_TRUE(waitFor([&] { return listener.state() == QProcess::NotRunning; }));
}

// The focus, as a screen reader hears it, at each stop of the Tab order,
// from the tab row once round. Of the two date formats Tab stops at the one
// chosen only; the arrow keys move between them.
TEST_F(TabKeys, EveryStopOfTheTabOrderHasAName)
{
    const QStringList expected = {
        "page tab\tFolder1",
        "push button\tバージョン情報",
        "text\tINフォルダ",
        "push button\tINフォルダを選ぶ",
        "combo box\tコピー",
        "push button\tGO",
        "push button\t↑日付ﾌｫﾙﾀﾞ名付加",
        "radio button\tYYYYMMDD",
        "text\tOUTフォルダ",
        "push button\tOUTフォルダを選ぶ",
        "filler\tFolder1の内容",
        "page tab\tFolder1",
    };
    tabs()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return tabs()->hasFocus(); }));
    QStringList heard;
    for (qsizetype stop = 0; stop < expected.size(); ++stop) {
        if (stop > 0) {
            QWidget* const left = QApplication::focusWidget();
            input->typeKey("Tab");
            EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() != left; }));
        }
        const QString focused = probeSays({"--focused"});
        heard << focused;
        EXPECT_FALSE(focused.section('\t', 1).isEmpty()) << "an unnamed stop after " << heard.join(" | ").toStdString();
    }
    EXPECT_EQ(heard, expected);
}

// The page names the profile that it shows.
TEST_F(TabKeys, ThePageIsNamedAfterTheSelectedTab)
{
    form->Picture1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return form->Picture1->hasFocus(); }));
    input->typeKeys({"Control_L", "Prior"});
    ASSERT_TRUE(waitFor([&] { return form->TabStrip1->selectedCaption() == "Folder5"; }));
    EXPECT_EQ(probeSays({"--focused"}), "filler\tFolder5の内容");
}

// The tab row stays enabled during a run, and the keys work there as a click
// does; a row that is disabled does not switch.
using TabKeysWithoutAScreenReader = DesktopTest;

TEST_F(TabKeysWithoutAScreenReader, SwitchTabsDuringARun)
{
    writeFile("f", "1");
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    form->Text1[0]->setFocus();
    bool switched = false;
    setRunHookForTesting([&] {
        input->typeKeys({"Control_L", "Tab"});
        switched = waitFor([&] { return form->TabStrip1->selectedCaption() == "Folder2"; });
    });
    script.then(pressMessageButton(QMessageBox::Ok));
    input->moveOnto(*form->Command1);
    input->click();
    const bool ended = waitFor([&] { return script.done() && idle(); }, 20000);
    setRunHookForTesting({});
    ASSERT_TRUE(ended) << "the run did not end";
    EXPECT_TRUE(switched);
    EXPECT_EQ(script.seen, QStringList{"Vantro: 処理を完了しました。"});
    EXPECT_EQ(readFile(dst / "f"), "1");
}

// Counts the keys let go in a window, as they reach it.
class KeyReleases : public QObject {
public:
    explicit KeyReleases(QWindow* window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyRelease)
            ++count;
        return false;
    }
};

TEST_F(TabKeysWithoutAScreenReader, ADisabledRowDoesNotSwitch)
{
    form->Text1[0]->setFocus();
    form->TabStrip1->tabBar()->setEnabled(false);
    KeyReleases released(form->windowHandle());
    const QSignalSpy switches(form->TabStrip1->tabBar(), &QTabBar::currentChanged);  // the round ends where it began
    int typed = 0;
    for (const TabKeyStep& step : kRoundTheTabs) {
        input->typeKeys(step.keys);
        typed += static_cast<int>(step.keys.size());
    }
    // The keys come in order: once the last is let go, all have been handled.
    ASSERT_TRUE(waitFor([&] { return released.count >= typed; })) << released.count << " of " << typed << " keys";
    EXPECT_EQ(form->TabStrip1->selectedCaption(), "Folder1");
    EXPECT_EQ(switches.count(), 0);
}

} // namespace
} // namespace vantro::test
