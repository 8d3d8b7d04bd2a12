/*
 * Drives a real Form1 against the settings file and checks what it stores and loads for the tabs'
 * profiles and for the window's place. Keys that a form should find at its start are put with
 * putIni before it is built, because its constructor already fills the boxes from Folder1 and sets
 * the position. Tab switches, GO and a close then write back, which the tests observe through
 * getIni, through the widgets of the same or a second form, or by counting replacements of the
 * file.
 */
#include "file_replacements.h"
#include "form1.h"
#include "later_writes.h"
#include "modal_script.h"
#include "settings_file.h"
#include "tab_strip.h"
#include "test_support.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>

namespace vantro::test {
namespace {

using Module1::getIni;
using Module1::putIni;

// Each test starts without a settings file.
class Profiles : public TransferTest {
protected:
    Profiles()
    {
        // A write still under way could bring the file back after the removal below, and the test
        // would begin with another test's keys.
        settings::waitUntilStored();  // what an earlier test stored, before it goes
        QFile::remove(settings::settingsPath());
    }
    // The screen size set by a Placement case outlives its form, so it is reset here before the
    // next test builds one.
    ~Profiles() override { setScreenSizeForTesting({}); }

    // QTabBar signals only a change of index, so choosing the tab already in view would neither
    // store nor load anything.
    static void selectTab(Form1& form, int index) { form.TabStrip1->tabBar()->setCurrentIndex(index); }
    static QStringList profile(const QString& section)
    {
        return {getIni(section, "IN"), getIni(section, "OUT"), getIni(section, "MODE")};
    }
};

TEST_F(Profiles, FirstStartShowsEmptyBoxesCopyAndTheTopLeftCorner)
{
    Form1 form;
    EXPECT_EQ(form.Text1[0]->text(), "");
    EXPECT_EQ(form.Text1[1]->text(), "");
    EXPECT_EQ(form.Combo1->currentIndex(), 0);
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.pos(), QPoint(0, 0));
    EXPECT_EQ(form.currentSection(), "Folder1");
}

TEST_F(Profiles, ATabSwitchStoresTheProfileLeftAndShowsTheOneChosen)
{
    putIni("Folder2", "IN", "/data/two");
    putIni("Folder2", "MODE", "2");
    Form1 form;
    form.Text1[0]->setText("/typed/in");
    form.Combo1->setCurrentIndex(1);
    form.Label1->setText("050%");
    selectTab(form, 1);
    EXPECT_EQ(profile("Folder1"), (QStringList{"/typed/in", "", "1"}));
    EXPECT_EQ(form.Text1[0]->text(), "/data/two");
    EXPECT_EQ(form.Combo1->currentIndex(), 2);
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.currentSection(), "Folder2");

    // Coming back shows that the stored values are loaded again, since the boxes held Folder2's in
    // between.
    selectTab(form, 0);
    EXPECT_EQ(form.Text1[0]->text(), "/typed/in");
    EXPECT_EQ(form.Combo1->currentIndex(), 1);
}

TEST_F(Profiles, ATabSwitchWritesTheFileOnceForAChangedProfileAndNotAtAllForAnUnchangedOne)
{
    // Folder1 has no OUT, and Folder2 neither IN nor OUT: a missing key has to count as equal to
    // an empty box, or leaving the tab would write the file.
    putIni("Folder1", "IN", "/one");
    putIni("Folder1", "MODE", "0");
    putIni("Folder2", "MODE", "1.5");  // read as 2, the same once written
    const QFileInfo file(settings::settingsPath());
    FileReplacements replacements(QFile::encodeName(file.path()).toStdString(), file.fileName().toStdString());
    ASSERT_TRUE(replacements.watching());
    Form1 form;
    // The form starts on tab 0, so each step is a real switch, and the last one leaves Folder1 in
    // view for the edits below.
    for (const int tab : {1, 0, 1, 0}) {
        selectTab(form, tab);
        settings::waitUntilStored();
        EXPECT_EQ(replacements.count(), 0) << "to tab " << tab;
    }
    form.Text1[1]->setText("/typed/out");
    form.Combo1->setCurrentIndex(2);
    selectTab(form, 1);
    settings::waitUntilStored();
    // Two values changed, OUT and MODE, yet the file is replaced once: the profile is written as a
    // whole, not key by key.
    EXPECT_EQ(replacements.count(), 1);
    EXPECT_EQ(profile("Folder1"), (QStringList{"/one", "/typed/out", "2"}));
    EXPECT_EQ(getIni("Folder2", "MODE"), "1.5");
}

TEST_F(Profiles, SpacesAroundATypedPathAreGoneOnceStoredAndLoaded)
{
    Form1 form;
    form.Text1[1]->setText("  /out with spaces  ");
    selectTab(form, 1);
    selectTab(form, 0);
    EXPECT_EQ(form.Text1[1]->text(), "/out with spaces");
}

TEST_F(Profiles, GoStoresThePathsAsTypedAlsoWhenTheRunIsRefused)
{
    Form1 form;
    ModalScript script;
    // The answer must be queued before the click, as the refusal's message box comes up inside
    // Command1_Click.
    script.then(pressMessageButton(QMessageBox::Ok));
    const QString missing = pathText(src / "missing");
    form.Text1[0]->setText(missing + "/");
    form.Text1[1]->setText("/out");
    form.Command1_Click();
    EXPECT_TRUE(script.done());
    // The stored path keeps its slash while the box has lost it, so storing comes before the path
    // is tidied.
    EXPECT_EQ(profile("Folder1"), (QStringList{missing + "/", "/out", "0"}));
    EXPECT_EQ(form.Text1[0]->text(), missing);

    script.then(pressMessageButton(QMessageBox::Ok));
    form.Command1_Click();
    EXPECT_EQ(getIni("Folder1", "IN"), missing);  // the next store writes it without
}

TEST_F(Profiles, CloseStoresThePlaceAndTheProfileInViewAndTheNextStartShowsFolder1)
{
    putIni("Folder1", "IN", "/first");
    {
        Form1 form;
        form.show();
        selectTab(form, 2);
        form.Text1[0]->setText("/third/in");
        form.move(150, 90);
        EXPECT_TRUE(form.close());
    }
    EXPECT_EQ(getIni("Folder3", "IN"), "/third/in");
    // Places are stored in fifteenths of a pixel: 150 becomes 2250 and 90 becomes 1350.
    EXPECT_EQ(getIni("Location", "Left"), QString::number(150 * 15));
    EXPECT_EQ(getIni("Location", "Top"), QString::number(90 * 15));

    Form1 again;
    EXPECT_EQ(again.TabStrip1->selectedCaption(), "Folder1");
    EXPECT_EQ(again.Text1[0]->text(), "/first");
    EXPECT_EQ(again.pos(), QPoint(150, 90));
}

TEST_F(Profiles, ACloseDuringARunStoresNothing)
{
    Form1 form;
    form.show();
    form.Command1->setText("キャンセル");  // a run is active
    form.Text1[0]->setText("/not stored");
    EXPECT_FALSE(form.close());
    EXPECT_EQ(getIni("Folder1", "IN"), "");
    EXPECT_EQ(getIni("Location", "Left"), "");
    form.Command1->setText("GO");
}

TEST_F(Profiles, StoredModesOutsideTheListSelectCopyAndNoneStaysNone)
{
    // Halves go to the even neighbour, 1.5 to 2 and 0.5 to 0; numbers past the list and plain text
    // fall back to 0, while -1 leaves nothing selected.
    for (const auto& [stored, index] : std::vector<std::pair<QString, int>>{
             {"-1", -1}, {"1.5", 2}, {"0.5", 0}, {"7", 0}, {"99999", 0}, {"abc", 0}}) {
        SCOPED_TRACE(stored.toStdString());
        putIni("Folder1", "MODE", stored);
        Form1 form;
        EXPECT_EQ(form.Combo1->currentIndex(), index);
    }
    putIni("Folder1", "MODE", "-1");
    Form1 form;
    selectTab(form, 1);
    EXPECT_EQ(getIni("Folder1", "MODE"), "-1");
}

// A null left or top leaves the key out of the file, whereas an empty text stores the key without
// a value.
struct PlacementCase {
    const char* name;
    const char* left;
    const char* top;
    QSize screen;     // pixels
    QPoint expected;  // pixels; the window is 405 x 226
};

class Placement : public Profiles, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, TheWindowOpensWhereItWasPulledBackOntoTheScreen)
{
    const PlacementCase& c = GetParam();
    if (c.left)
        putIni("Location", "Left", c.left);
    if (c.top)
        putIni("Location", "Top", c.top);
    // Must precede the form, which takes its position during construction.
    setScreenSizeForTesting(c.screen);
    Form1 form;
    EXPECT_EQ(form.pos(), c.expected);
}

// Stored values are divided by 15, then limited to screen minus window: 30000 gives 2000, cut to
// 1920 - 405 = 1515. That limit wins over zero, so a 320 pixel wide screen gives -85. The place
// counts only if both values are there, and "  12" is 0.8, rounded to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(PlacementCase{"as_stored", "1500", "3000", {1920, 1080}, {100, 200}},
                      PlacementCase{"left_without_top", "1500", nullptr, {1920, 1080}, {0, 0}},
                      PlacementCase{"empty_top", "1500", "", {1920, 1080}, {0, 0}},
                      PlacementCase{"off_the_left_and_top", "-45", "-3.5", {1920, 1080}, {0, 0}},
                      PlacementCase{"beyond_the_right_and_bottom", "30000", "20000", {1920, 1080}, {1515, 854}},
                      PlacementCase{"a_screen_that_became_smaller", "15000", "9000", {800, 600}, {395, 374}},
                      PlacementCase{"window_larger_than_the_screen", "0", "0", {320, 200}, {-85, -26}},
                      PlacementCase{"texts_that_are_no_numbers", "abc", "  12", {1920, 1080}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
