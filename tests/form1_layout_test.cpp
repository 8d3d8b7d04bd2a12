/*
 * Checks the fixed layout, captions, tab order and fonts of the main window and the confirmation
 * dialogs. Tables in twips state where the controls belong; one helper finds each widget by object
 * name and compares its parent and its pixel geometry. A second set of helpers measures each
 * non-empty text against the room the style leaves for it, and also checks the resolved font face
 * and its glyphs. The theme tests then change the application-wide fonts around live windows,
 * compare them widget by widget with twins built earlier, and run the same fitting checks again.
 */
#include "form1.h"
#include "application_setup.h"
#include "frm_msg.h"
#include "frm_version.h"
#include "modal_script.h"
#include "tab_strip.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

namespace vantro::test {
namespace {

// One row of a layout table. Names are matched against objectName(), so renaming an object in a
// window's code breaks its row here even if nothing moved.
struct Placement {
    const char* name;
    const char* container;  // object name of the parent
    // Position relative to the container, then size. A twip is 1/1440 inch, so at 96 dots per inch
    // 15 twips make one pixel; pixels() does the conversion.
    QRect twips;
};

// The main window's controls from the top of each container's stacking order down.
const Placement kForm1Controls[] = {
    {"Command3", "Form1", {4410, 60, 1575, 300}},    {"Picture1", "Form1", {210, 405, 5640, 2340}},
    {"TabStrip1", "Form1", {75, 60, 5910, 2760}},    {"Label4", "Form1", {60, 2850, 5925, 465}},
    {"Option1[1]", "Picture1", {3600, 2085, 2025, 180}}, {"Option1[0]", "Picture1", {2325, 2085, 1290, 180}},
    {"Command4", "Picture1", {540, 2025, 1725, 315}}, {"Combo1", "Picture1", {2010, 555, 1680, 300}},
    {"Text1[1]", "Picture1", {525, 1695, 4635, 285}}, {"Command2[1]", "Picture1", {5160, 1695, 420, 285}},
    {"Command2[0]", "Picture1", {5205, 105, 420, 285}}, {"Command1", "Picture1", {2160, 960, 1425, 315}},
    {"Text1[0]", "Picture1", {510, 105, 4680, 285}}, {"Label1", "Picture1", {2700, 1320, 480, 195}},
    {"Image1", "Picture1", {1110, 345, 3510, 1335}}, {"Label3", "Picture1", {30, 1725, 450, 225}},
    {"Label2", "Picture1", {30, 135, 360, 225}},
};

// Only placement is checked for this table and the next, so their row order carries no meaning,
// unlike that of kForm1Controls.
const Placement kFolderWindowControls[] = {
    {"Label1[0]", "frmMSG", {255, 225, 7005, 225}},   {"Label1[1]", "frmMSG", {225, 630, 7005, 225}},
    {"Label1[2]", "frmMSG", {225, 870, 7005, 225}},   {"Command1[0]", "frmMSG", {780, 1440, 1450, 345}},
    {"Command1[1]", "frmMSG", {2265, 1440, 1450, 345}}, {"Command1[2]", "frmMSG", {3750, 1440, 1450, 345}},
    {"Command1[3]", "frmMSG", {5235, 1440, 1450, 345}},
};

// Command1[4] stands third in the button row, not last: it starts at 3075 / 15 = 205, is 2115 / 15
// = 141 wide and so ends at 346, three pixels before Command1[2] at 349.
const Placement kFileWindowControls[] = {
    {"Label1[0]", "frmMSG2", {255, 105, 7005, 225}},    {"Label1[1]", "frmMSG2", {450, 345, 7005, 225}},
    {"Label1[2]", "frmMSG2", {435, 615, 7005, 225}},    {"Label1[3]", "frmMSG2", {225, 900, 7005, 225}},
    {"Label1[4]", "frmMSG2", {435, 1155, 7005, 225}},   {"Label1[5]", "frmMSG2", {405, 1410, 7005, 225}},
    {"Command1[0]", "frmMSG2", {75, 1740, 1450, 345}},  {"Command1[1]", "frmMSG2", {1560, 1740, 1450, 345}},
    {"Command1[4]", "frmMSG2", {3075, 1740, 2115, 345}}, {"Command1[2]", "frmMSG2", {5235, 1740, 1450, 345}},
    {"Command1[3]", "frmMSG2", {6720, 1740, 1450, 345}},
};

// Declared ahead because the option button test uses it before its definition further down.
int textWidth(const QWidget* widget, QString text);

QRect pixels(QRect twips)
{
    // The four values are rounded separately, so a right edge is rounded x plus rounded width, not
    // a rounded sum. A 1450 twip button gives 96.67 and becomes 97 pixels wide.
    return {qRound(twips.x() / 15.0), qRound(twips.y() / 15.0), qRound(twips.width() / 15.0),
            qRound(twips.height() / 15.0)};
}

QWidget* find(QWidget* top, const char* name)
{
    // findChild() searches descendants at every depth but not the object itself, so top is
    // compared first.
    if (top->objectName() == name)
        return top;
    return top->findChild<QWidget*>(name);
}

// Taking the array by reference keeps its length N, so tables of different sizes can be passed
// without a separate count.
template <std::size_t N>
void expectPlacements(QWidget* top, const Placement (&controls)[N])
{
    for (const Placement& p : controls) {
        SCOPED_TRACE(p.name);
        QWidget* widget = find(top, p.name);
        // The checks below dereference the widget, so a missing one ends the walk. The assertion
        // returns from this helper only, not from the calling test.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), p.container);
        EXPECT_EQ(widget->geometry(), pixels(p.twips));
    }
}

// Position in its parent's stacking order; higher is nearer the top.
int stackingIndex(QWidget* widget)
{
    // Qt keeps child widgets in stacking order in children(), with the topmost last. Indexes are
    // comparable only between widgets of the same parent.
    return static_cast<int>(widget->parentWidget()->children().indexOf(widget));
}

TEST(Form1Layout, EveryControlSitsWhereTheLayoutPutsIt)
{
    Form1 form;
    EXPECT_EQ(form.size(), QSize(405, 226));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    expectPlacements(&form, kForm1Controls);
    // Comparing neighbours is enough, since the order carries over from pair to pair. Where the
    // table passes from Label4 in Form1 to Option1[1] in Picture1 the parents differ, and that
    // pair is skipped.
    for (std::size_t i = 1; i < std::size(kForm1Controls); ++i) {
        QWidget* above = find(&form, kForm1Controls[i - 1].name);
        QWidget* below = find(&form, kForm1Controls[i].name);
        if (above->parentWidget() == below->parentWidget()) {
            EXPECT_GT(stackingIndex(above), stackingIndex(below)) << kForm1Controls[i - 1].name;
        }
    }
}

TEST(Form1Layout, OptionButtonsDrawTheirCirclesWholeWithinTheirHeight)
{
    Form1 form;
    form.show();
    for (QRadioButton* option : form.Option1) {
        SCOPED_TRACE(option->objectName().toStdString());
        // From the table: 180 / 15 = 12 high, and 2085 / 15 = 139 inside Picture1, which itself
        // starts at 405 / 15 = 27, so 139 + 27 = 166 in the form.
        EXPECT_EQ(option->height(), 12);
        EXPECT_EQ(option->mapTo(&form, QPoint(0, 0)).y(), 166);
        QStyleOptionButton style;
        style.initFrom(option);
        // The style decides the size of the circle, not the layout, so a style with a larger
        // indicator could overflow the 12 pixel height. The rectangle is in the button's own
        // coordinates and compares directly with rect().
        const QRect circle = option->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &style, option);
        EXPECT_TRUE(option->rect().contains(circle)) << circle.y() << " " << circle.height();
        const QRect caption = option->style()->subElementRect(QStyle::SE_RadioButtonContents, &style, option);
        EXPECT_GE(caption.width(), textWidth(option, option->text()));
    }
}

TEST(Form1Layout, CaptionsAndStartState)
{
    Form1 form;
    EXPECT_EQ(form.windowTitle(), "Vantro");
    EXPECT_EQ(form.Command1->text(), "GO");
    EXPECT_EQ(form.Command3->text(), "バージョン情報");
    EXPECT_EQ(form.Command4->text(), "↑日付ﾌｫﾙﾀﾞ名付加");
    EXPECT_EQ(form.Command2[0]->text(), "...");
    EXPECT_EQ(form.Label2->text(), "IN：");
    EXPECT_EQ(form.Label3->text(), "OUT：");
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label4->text(), "");
    EXPECT_TRUE(form.Option1[0]->isChecked());
    EXPECT_EQ(form.Option1[1]->text(), "YYYYMMDDHHMMSS");
    ASSERT_EQ(form.Combo1->count(), 3);
    EXPECT_EQ(form.Combo1->itemText(0), "コピー");
    EXPECT_EQ(form.Combo1->itemText(1), "移動");
    EXPECT_EQ(form.Combo1->itemText(2), "ﾌｫﾙﾀﾞ構成だけコピー");
    QTabBar* tabs = form.TabStrip1->tabBar();
    ASSERT_EQ(tabs->count(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tabs->tabText(i), QString("Folder%1").arg(i + 1));
    EXPECT_EQ(form.TabStrip1->selectedCaption(), "Folder1");
    // The same size as Image1's row in the table, 3510 / 15 by 1335 / 15, so the picture fills its
    // label without scaling.
    EXPECT_EQ(form.Image1->pixmap().size(), QSize(234, 89));
    EXPECT_FALSE(form.windowIcon().isNull());
}

TEST(Form1Layout, TabOrderFollowsTheTable)
{
    Form1 form;
    const QStringList expected = {"TabStrip1", "Command3", "Text1[0]", "Command2[0]", "Combo1", "Command1",
                                  "Command4", "Option1[0]", "Option1[1]", "Text1[1]", "Command2[1]", "Picture1"};
    QStringList chain;
    // The focus chain is a ring through the window's widgets, whatever their focus policy. The
    // walk starts at the tab bar, which takes the focus for TabStrip1, and ends when it comes
    // round again; do-while is needed because start and end are the same widget.
    QWidget* widget = form.TabStrip1->tabBar();
    do {
        const QString name = widget == form.TabStrip1->tabBar() ? "TabStrip1" : widget->objectName();
        const bool tabBarPart = widget->parentWidget() == form.TabStrip1->tabBar();  // its scroll buttons
        // Only widgets reachable with Tab count. The labels and other passive widgets are in the
        // ring too and must be left out.
        if (widget->focusPolicy() & Qt::TabFocus && !tabBarPart)
            chain << name;
        widget = widget->nextInFocusChain();
    } while (widget != form.TabStrip1->tabBar());
    EXPECT_EQ(chain, expected);
    EXPECT_EQ(form.Image1->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(form.Label4->focusPolicy(), Qt::NoFocus);
}

TEST(Form1Layout, ScreenReadersCanTellTheBoxesApart)
{
    Form1 form;
    // A buddy ties a caption to its input box, which is how assistive tools learn what the box is
    // for.
    EXPECT_EQ(form.Label2->buddy(), form.Text1[0]);
    EXPECT_EQ(form.Label3->buddy(), form.Text1[1]);
    EXPECT_EQ(form.Text1[0]->accessibleName(), "INフォルダ");
    EXPECT_EQ(form.Text1[1]->accessibleName(), "OUTフォルダ");
    EXPECT_NE(form.Command2[0]->accessibleName(), form.Command2[1]->accessibleName());
    EXPECT_FALSE(form.TabStrip1->accessibleName().isEmpty());
}

TEST(ConfirmationWindowLayout, BothWindowsFollowTheirTables)
{
    frmMSG folder(nullptr);
    EXPECT_EQ(folder.windowTitle(), "フォルダの上書きの確認");
    EXPECT_EQ(folder.size(), QSize(477, 125));
    expectPlacements(&folder, kFolderWindowControls);
    EXPECT_EQ(folder.Command1[2]->text(), "いいえ（&N)");

    frmMSG2 file(nullptr);
    EXPECT_EQ(file.windowTitle(), "ファイルの上書きの確認");
    EXPECT_EQ(file.size(), QSize(549, 142));
    expectPlacements(&file, kFileWindowControls);
    EXPECT_EQ(file.Label1[0]->text(), "現在のフィル");
    EXPECT_EQ(file.Command1[4]->text(), "日付が新しければ上書き");
    // The casts give the list a single element type, as the two windows are of different classes.
    for (QDialog* dialog : {static_cast<QDialog*>(&folder), static_cast<QDialog*>(&file)}) {
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        EXPECT_FALSE(dialog->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }
}

// --- every text fits its control and is drawn in a Japanese face -----------

int textWidth(const QWidget* widget, QString text)
{
    // A single ampersand marks the shortcut letter and is not drawn, so "いいえ（&N)" is measured as
    // "いいえ（N)". The parameter is a copy, so the widget's text stays as it is.
    text.remove('&');
    return widget->fontMetrics().horizontalAdvance(text);
}

// The room a control leaves for its text.
int roomForText(const QWidget* widget)
{
    // Frame and indicator sizes come from the widget's current style, so the result follows the
    // style the tests run under.
    const QStyle* style = widget->style();
    if (qobject_cast<const QRadioButton*>(widget))
        return widget->width() - style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, widget)
               - style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, widget);
    if (qobject_cast<const QPushButton*>(widget))
        return widget->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget);
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        // The label is drawn one pixel in from each side of the edit field.
        return style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo).width() - 2;
    }
    // Other widgets, labels among them, are taken to have their whole width for text.
    return widget->width();
}

QStringList textsOf(const QWidget* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return {label->text()};
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return {button->text()};
    // All entries are returned, not just the current one, because any of them can be chosen and
    // must then fit the closed box.
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        return items;
    }
    // Tab captions are not covered here, since QTabBar is none of these types; expectTabsFit()
    // measures them.
    return {};
}

void expectTextsFit(QWidget* top)
{
    const QStringList japaneseFaces = {"IPAPGothic", "IPAGothic", "Noto Sans CJK JP"};
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        for (const QString& text : textsOf(widget)) {
            if (text.isEmpty())
                continue;
            SCOPED_TRACE(widget->objectName().toStdString() + " " + text.toStdString());
            EXPECT_LE(textWidth(widget, text), roomForText(widget));
            EXPECT_LE(widget->fontMetrics().height(), widget->height());
            // QFontInfo reports the face actually found, whereas font() gives only the requested
            // one, so a silent substitution shows up here.
            EXPECT_TRUE(japaneseFaces.contains(QFontInfo(widget->font()).family()));
            // UTF-32 makes each code point one element, where UTF-16 would split some characters
            // into surrogate pairs.
            for (const char32_t c : text.toUcs4())
                EXPECT_TRUE(widget->fontMetrics().inFontUcs4(c)) << "no glyph for U+" << std::hex << int(c);
        }
    }
}

TEST(TextsFit, MainWindow)
{
    Form1 form;
    // Label1 starts empty and empty texts are skipped, so it needs a text to be measured at all.
    form.Label1->setText("100%");
    form.show();
    expectTextsFit(&form);
    QTabBar* tabs = form.TabStrip1->tabBar();
    // Index 4 is the fifth and last tab. Its rectangle is relative to the tab bar, so the strip's
    // x of 75 / 15 = 5 is added. Command3 starts at 4410 / 15 = 294 and lies above the strip, so
    // the tab's right() may be 288 at most.
    EXPECT_LT(tabs->tabRect(4).right() + form.TabStrip1->x(), form.Command3->x()) << "a tab hides under Command3";
}

TEST(TextsFit, ConfirmationWindows)
{
    frmMSG folder(nullptr);
    folder.Label1[0]->setText("このフォルダには既に'写真/2024'フォルダが既に存在します。");
    folder.show();
    expectTextsFit(&folder);
    frmMSG2 file(nullptr);
    file.Label1[2]->setText("更新日時: 2024/03/09 13:05:07");
    file.show();
    expectTextsFit(&file);
}

// --- a platform theme's fonts change none of the windows' -----------------

// What a platform theme does to the fonts: a larger default, and one for
// each class of control, bold and italic so that any of it that shows
// through is seen. A theme sets them as the application starts, and again
// once its settings are read or change, after the windows are up.
class LargeThemeFonts {
public:
    // The old default is saved before apply() replaces it; the initializer runs ahead of the body.
    LargeThemeFonts() : before_(QApplication::font()) { apply(); }
    ~LargeThemeFonts() { QApplication::setFont(before_); }  // the class fonts go with it
    // The destructor resets application-wide state, so one object must own the restore.
    LargeThemeFonts(const LargeThemeFonts&) = delete;
    LargeThemeFonts& operator=(const LargeThemeFonts&) = delete;

    void apply() const
    {
        // The default has to come first: setting it discards the fonts set per class, so the
        // opposite order would leave just the default in force.
        QApplication::setFont(QFont("DejaVu Sans", 20));
        const QFont perClass("DejaVu Serif", 22, QFont::Bold, true);
        for (const char* className : {"QPushButton", "QLabel", "QTabBar", "QComboBox", "QLineEdit", "QRadioButton",
                                      "QAbstractButton", "QAbstractItemView", "QDialog", "QWidget"})
            QApplication::setFont(perClass, className);
    }

private:
    QFont before_;
};

// Every widget of `themed` has the font of its twin in `plain`, a window built
// the same way without the theme.
void expectSameFonts(QWidget* plain, QWidget* themed)
{
    EXPECT_EQ(themed->font().toString().toStdString(), plain->font().toString().toStdString());
    const QList<QWidget*> plainWidgets = plain->findChildren<QWidget*>();
    const QList<QWidget*> themedWidgets = themed->findChildren<QWidget*>();
    // Widgets are paired by index below, which relies on both windows creating their children in
    // the same order. The assertion keeps the index within both lists.
    ASSERT_EQ(plainWidgets.size(), themedWidgets.size());
    for (qsizetype i = 0; i < plainWidgets.size(); ++i) {
        // The class name is included because widgets that Qt creates inside a control may have no
        // useful object name.
        SCOPED_TRACE(std::string(themedWidgets[i]->metaObject()->className()) + " "
                     + themedWidgets[i]->objectName().toStdString());
        const QFont own = plainWidgets[i]->font();
        const QFont shown = themedWidgets[i]->font();
        EXPECT_TRUE(shown == own && shown.families() == own.families())
            << shown.toString().toStdString() << " instead of " << own.toString().toStdString();
    }
}

// Each tab shows its caption whole.
void expectTabsFit(const QTabBar* tabs)
{
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        // The style's horizontal padding is part of the tab's width, so it is added to the caption
        // before comparing.
        const int padding = tabs->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, tabs);
        EXPECT_LE(tabs->fontMetrics().horizontalAdvance(tabs->tabText(i)) + padding, tabs->tabRect(i).width());
        EXPECT_LE(tabs->fontMetrics().height(), tabs->tabRect(i).height());
    }
}

TEST(ThemeFonts, LeaveTheMainWindowItsOwn)
{
    Form1 plain;
    plain.show();
    // Declared between the two windows on purpose: plain is built before the theme fonts are set
    // and form after. On leaving the test, form is destroyed first, then the fonts are restored,
    // then plain goes.
    const LargeThemeFonts theme;
    Form1 form;
    form.show();
    // The first application met form while it was being built; this one reaches it when already
    // shown, which takes another path through Qt's font propagation.
    theme.apply();
    // Comparing twins shows only that they agree. These two checks also tie the fonts to the ones
    // the application defines for the window and the status line.
    EXPECT_EQ(form.font(), windowFont());
    EXPECT_EQ(form.Label4->font(), statusLineFont());
    expectSameFonts(&plain, &form);
    form.Label1->setText("100%");
    expectTextsFit(&form);
    expectTabsFit(form.TabStrip1->tabBar());
    QTabBar* tabs = form.TabStrip1->tabBar();
    EXPECT_LT(tabs->tabRect(4).right() + form.TabStrip1->x(), form.Command3->x()) << "a tab hides under Command3";
}

TEST(ThemeFonts, LeaveTheDialogsTheirOwn)
{
    frmMSG plainFolder(nullptr);
    frmMSG2 plainFile(nullptr);
    frm_Version plainVersion(nullptr);
    const LargeThemeFonts theme;
    frmMSG folder(nullptr);
    frmMSG2 file(nullptr);
    frm_Version version(nullptr);
    theme.apply();
    expectSameFonts(&plainFolder, &folder);
    expectSameFonts(&plainFile, &file);
    expectSameFonts(&plainVersion, &version);
    // Set after the font comparison and before the fitting check, which would pass over an empty
    // label.
    file.Label1[2]->setText("更新日時: 2024/03/09 13:05:07");
    for (QWidget* dialog : {static_cast<QWidget*>(&folder), static_cast<QWidget*>(&file)}) {
        dialog->show();
        expectTextsFit(dialog);
    }
}

} // namespace
} // namespace vantro::test
