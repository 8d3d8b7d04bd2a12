/*
 * Drives the program's windows with real widgets and events: the browse buttons, folder drops on
 * the IN box, the button that appends a date, and the version window. InputAids opens the main
 * form with known texts, and the tests then put in their own folder browser or clock, or queue
 * handlers in the script. This has to happen before the click, because a modal window runs inside
 * it and the click returns only once that window has closed. Afterwards the tests read the boxes,
 * and the script tells which windows came up and whether one was unexpected.
 */
#include "dated_folder.h"
#include "form1.h"
#include "frm_version.h"
#include "modal_script.h"
#include "mod_get_folder_name.h"
#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

namespace vantro::test {
namespace {

// Sets both boxes and the combo box to recognisable values, so that a test can also show what an
// action left alone.
class InputAids : public TransferTest {
protected:
    InputAids()
    {
        form.show();
        form.Text1[0]->setText("in before");
        form.Text1[1]->setText("out before");
        form.Combo1->setCurrentIndex(1);
    }
    ~InputAids() override
    {
        // Empty functions take out what a test has put in. The browser set by BrowseButtons refers
        // to local variables of the test body and must not be called after it.
        setFolderBrowser({});
        setClock({});
    }

    Form1 form;
    ModalScript script;
};

// --- the browse buttons -------------------------------------------------------

struct BrowseCase {
    const char* name;
    // 0 is the IN box and 1 the OUT box. The same index picks the text box and its button, and 1 -
    // index is the other box.
    int index;
    const char* typed;      // the box's text; "{src}" stands for the source folder
    const char* chosen;     // what the browser gives; empty for cancel
    const char* expected;   // the box afterwards
};

class BrowseButtons : public InputAids, public ::testing::WithParamInterface<BrowseCase> {
protected:
    // The case tables are built before a fixture exists, so the source folder's path can only be
    // filled in here. Texts without the placeholder pass through unchanged.
    QString expand(const char* pattern) const { return QString(pattern).replace("{src}", pathText(src)); }
};

TEST_P(BrowseButtons, PutTheChosenFolderIntoTheirOwnBoxOnly)
{
    const BrowseCase& c = GetParam();
    form.Text1[c.index]->setText(expand(c.typed));
    QString title, start;
    // Takes the place of the dialog: it records what the form asks for and answers at once with
    // the case's choice, so no window opens.
    setFolderBrowser([&](QWidget* owner, const QString& t, const QString& s) {
        EXPECT_EQ(owner, &form);
        title = t;
        start = s;
        return expand(c.chosen);
    });
    form.Command2[c.index]->click();
    EXPECT_EQ(title, c.index == 0 ? "入力フォルダを指定して下さい" : "出力フォルダを指定して下さい");
    // Typed text that names no existing folder, such as "typed by hand", an empty box or
    // "/no/such/folder", must reach the browser as an empty start.
    EXPECT_EQ(start, QString(c.typed) == "{src}" ? pathText(src) : QString());  // only an existing folder
    EXPECT_EQ(form.Text1[c.index]->text(), expand(c.expected));
    EXPECT_EQ(form.Text1[1 - c.index]->text(), c.index == 0 ? "out before" : "in before");
    EXPECT_EQ(form.Combo1->currentIndex(), 1);
}

// Two cases bound the trimming of the chosen path: "/media/usb/" loses its last separator, but "/"
// is nothing else and has to stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowseButtons,
    ::testing::Values(BrowseCase{"in_chosen", 0, "{src}", "/home/user/写真", "/home/user/写真"},
                      BrowseCase{"out_chosen", 1, "{src}", "/mnt/backup", "/mnt/backup"},
                      BrowseCase{"cancel_keeps_typed_text", 0, "typed by hand", "", "typed by hand"},
                      BrowseCase{"empty_box_opens_without_a_folder", 1, "", "/tmp", "/tmp"},
                      BrowseCase{"a_file_or_typo_opens_without_a_folder", 0, "/no/such/folder", "/tmp", "/tmp"},
                      BrowseCase{"root_stays_root", 1, "{src}", "/", "/"},
                      BrowseCase{"trailing_separator_removed", 0, "{src}", "/media/usb/", "/media/usb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputAids, TheRealFolderDialogOpensOnTheTypedFolderInJapanese)
{
    // The folder has to exist beforehand, since the dialog accepts only a name it can find.
    fs::create_directory(src / "chosen");
    form.Text1[0]->setText(pathText(src));
    QString title, directory, acceptLabel;
    // Runs while the dialog is open inside the click below. The values are copied out here because
    // the dialog is finished by the time the click returns.
    script.then([&](QWidget* window) {
        auto* dialog = qobject_cast<QFileDialog*>(window);
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        acceptLabel = dialog->labelText(QFileDialog::Accept);
        // Typed into the dialog's name box, then Enter, as a user would.
        auto* nameBox = dialog->findChild<QLineEdit*>("fileNameEdit");
        // This object name belongs to Qt's own dialog, so the check also fails if the platform's
        // native one is used.
        ASSERT_NE(nameBox, nullptr);
        nameBox->setText(pathText(src / "chosen"));
        QTest::keyClick(nameBox, Qt::Key_Return);
    });
    form.Command2[0]->click();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(title, "入力フォルダを指定して下さい");
    EXPECT_EQ(directory, pathText(src));
    EXPECT_EQ(form.Text1[0]->text(), pathText(src / "chosen"));
    // "Choose" is Qt's own English label for picking a folder. Searching within the text also
    // catches it with a mnemonic mark in front.
    EXPECT_FALSE(acceptLabel.contains("Choose")) << acceptLabel.toStdString();
}

TEST_F(InputAids, TheFolderPickerWordsTypesAndDatesInJapaneseWhateverTheLocale)
{
    fs::create_directory(src / "chosen");
    // Taken as local time and shown as local time again, so the expected text does not depend on
    // the machine's time zone. The one-digit month, day and minute show the padding, and 13 the
    // 24-hour clock.
    const QDateTime modified(QDate(2024, 3, 9), QTime(13, 5));
    setModifiedTime(src / "chosen", static_cast<std::time_t>(modified.toSecsSinceEpoch()));
    form.Text1[0]->setText(pathText(src));
    QString type, date;
    int dateRoom = 0, dateWidth = 0;
    script.then([&](QWidget* window) {
        auto* view = window->findChild<QTreeView*>("treeView");
        ASSERT_NE(view, nullptr);
        const QAbstractItemModel* model = view->model();
        // The dialog lists the folder on a thread of its own.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(view->rootIndex()) > 0; }, 3000));
        // Nothing else is created in the source folder, so the first row has to be this one.
        const QModelIndex name = model->index(0, 0, view->rootIndex());
        ASSERT_EQ(name.data().toString(), "chosen");
        // In the dialog's file model, column 2 is the type and column 3 the date of the last
        // change.
        type = name.siblingAtColumn(2).data().toString();
        date = name.siblingAtColumn(3).data().toString();
        // A cell's text is inset on both sides by the focus frame margin plus one pixel. With a
        // margin of 2, that takes 2 * (2 + 1) = 6 pixels off the column's width.
        const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        dateRoom = view->header()->sectionSize(3) - margins;
        dateWidth = view->fontMetrics().horizontalAdvance(date);
        // Closing without a choice counts as a cancel, which is why the IN box must still hold the
        // source folder at the end.
        window->close();
    });
    form.Command2[0]->click();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(type, "フォルダ");
    EXPECT_EQ(date, "2024/03/09 13:05");
    EXPECT_GE(dateRoom, dateWidth) << "the date is cut off";
    EXPECT_EQ(form.Text1[0]->text(), pathText(src));
}

// --- folder drops ------------------------------------------------------------------

struct DropCase {
    const char* name;
    // An empty list makes a drop without any URLs; only the order matters otherwise, since the
    // first entry decides.
    std::vector<const char*> urls;  // "{src}" stands for the source folder
    // Null when the drop carries no text of its own.
    const char* plainText;
    bool message;                   // "フォルダを指定して下さい"
    const char* expected;           // the IN box afterwards
};

class FolderDrops : public InputAids, public ::testing::WithParamInterface<DropCase> {
protected:
    // Drops the data on the IN box as a file manager would: enter, then drop.
    Qt::DropAction drop(QMimeData& data, bool& entered)
    {
        // A move is among the actions on offer, so a box that took the proposed action blindly
        // could end up with one.
        QDragEnterEvent enter({10, 10}, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(form.Text1[0], &enter);
        // A widget that refuses the enter event gets no drop from Qt, so the helper stops there
        // and reports that nothing was done.
        entered = enter.isAccepted();
        if (!entered)
            return Qt::IgnoreAction;
        QDropEvent dropEvent({10, 10}, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(form.Text1[0], &dropEvent);
        // The drop is taken, and any message shown, from the event loop after
        // the drop has returned. A call queued behind it runs once that has
        // begun, and the wait sees it only once that has ended.
        bool behind = false;
        QTimer::singleShot(0, &form, [&behind] { behind = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return behind; }, 5000)) << "the event loop did not come round";
        return dropEvent.dropAction();
    }
};

TEST_P(FolderDrops, FillTheBoxWithTheFirstItemWhenItIsAFolder)
{
    const DropCase& c = GetParam();
    writeFile("file.txt", "x");
    QMimeData data;
    QList<QUrl> urls;
    for (const char* url : c.urls)
        urls << QUrl(QString(url).replace("{src}", pathText(src)));
    // Left unset for an empty list, so that the plain text case offers text and no URL entry at
    // all.
    if (!urls.isEmpty())
        data.setUrls(urls);
    if (c.plainText)
        data.setText(c.plainText);
    // A handler is queued only where a message is due. A missing message then leaves the script
    // not done, and a surplus one counts as unexpected.
    if (c.message)
        script.then(pressMessageButton(QMessageBox::Ok));

    bool entered = false;
    const Qt::DropAction action = drop(data, entered);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(script.seen, c.message ? QStringList{"Vantro: フォルダを指定して下さい"} : QStringList{});
    // The enter event is judged only by whether there are URLs. A file, a missing path or a web
    // address is let in too, and is turned down by the message after the drop.
    EXPECT_EQ(entered, !urls.isEmpty());
    // A file manager told that its data was moved may delete the original, so even a refused item
    // has to report a copy.
    EXPECT_EQ(action, entered ? Qt::CopyAction : Qt::IgnoreAction);  // never a move
    EXPECT_EQ(form.Text1[0]->text(), QString(c.expected).replace("{src}", pathText(src)));
    EXPECT_EQ(form.Text1[1]->text(), "out before");
    EXPECT_TRUE(fs::exists(src / "file.txt"));
}

// The two mixed cases hold the same two items in opposite order: file first brings the message,
// folder first fills the box and ignores the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderDrops,
    ::testing::Values(
        DropCase{"folder", {"file://{src}"}, nullptr, false, "{src}"},
        DropCase{"folder_with_trailing_separator", {"file://{src}/"}, nullptr, false, "{src}"},
        DropCase{"root", {"file:///"}, nullptr, false, "/"},
        DropCase{"file", {"file://{src}/file.txt"}, nullptr, true, "in before"},
        DropCase{"missing_path", {"file://{src}/gone"}, nullptr, true, "in before"},
        DropCase{"not_a_local_url", {"https://example.invalid/folder"}, nullptr, true, "in before"},
        DropCase{"file_first_then_folder", {"file://{src}/file.txt", "file://{src}"}, nullptr, true, "in before"},
        DropCase{"folder_first_then_file", {"file://{src}", "file://{src}/file.txt"}, nullptr, false, "{src}"},
        DropCase{"plain_text_is_not_inserted", {}, "/some/typed/text", false, "in before"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputAids, ABoxTakesNoDropDuringARun)
{
    form.Text1[0]->setEnabled(false);  // as the run control leaves it
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(pathText(src))});
    // Sending the enter event is enough, because a refusal here means that no drop would follow.
    QDragEnterEvent enter({10, 10}, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(form.Text1[0], &enter);
    EXPECT_FALSE(enter.isAccepted());
}

// --- the dated folder -----------------------------------------------------------

const QDateTime kMoment(QDate(2024, 3, 9), QTime(13, 5, 7));

TEST(DatedFolder, NameHasTheDateOrTheDateAndTimeOfOneMoment)
{
    // One-digit parts are padded with zeros: 9 March at 13:05:07 gives 20240309 and, with the
    // time, 130507 after it.
    EXPECT_EQ(datedFolderName(kMoment, false), "20240309");
    EXPECT_EQ(datedFolderName(kMoment, true), "20240309130507");
    // Midnight keeps its six zeros, so a name with the time stays 14 digits long.
    EXPECT_EQ(datedFolderName(QDateTime(QDate(2025, 12, 31), QTime(0, 0, 0)), true), "20251231000000");
}

struct AppendCase {
    const char* name;
    const char* out;
    // Picks the second option button, date and time, instead of the first, date only.
    bool withTime;
    int clicks;
    const char* expected;
};

class DateButton : public InputAids, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(DateButton, AppendsToTheOutTextWithoutLookingAtIt)
{
    const AppendCase& c = GetParam();
    // A fixed clock gives both clicks of the repeated case the same moment and makes the expected
    // text constant.
    setClock([] { return kMoment; });
    form.Text1[1]->setText(c.out);
    form.Option1[c.withTime ? 1 : 0]->setChecked(true);
    // A second click works on the result of the first, so "/backup" becomes "/backup/20240309" and
    // then "/backup/20240309/20240309".
    for (int i = 0; i < c.clicks; ++i)
        form.Command4->click();
    EXPECT_EQ(form.Text1[1]->text(), c.expected);
    EXPECT_EQ(form.Text1[0]->text(), "in before");
}

// A separator and the name are added whatever the box holds: an empty box gives "/20240309", and
// "/backup/" ends up with two separators in a row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateButton,
    ::testing::Values(AppendCase{"date", "/backup", false, 1, "/backup/20240309"},
                      AppendCase{"date_and_time", "/backup", true, 1, "/backup/20240309130507"},
                      AppendCase{"empty_out", "", false, 1, "/20240309"},
                      AppendCase{"trailing_separator_doubles", "/backup/", false, 1, "/backup//20240309"},
                      AppendCase{"each_click_appends_again", "/backup", false, 2, "/backup/20240309/20240309"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the version window ---------------------------------------------------------------

TEST(VersionWindow, ShowsNameVersionNoticeAndIcon)
{
    frm_Version window(nullptr);
    EXPECT_EQ(window.windowTitle(), "バージョン情報");
    EXPECT_EQ(window.size(), QSize(263, 75));
    // Equal smallest and largest sizes keep the user from resizing the window, on which the fixed
    // positions below rely.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.Label3->text(), "Vantro");
    // The two literals are joined at compile time, so the macro has to expand to a string literal.
    EXPECT_EQ(window.Label2_1->text(), "Version " VANTRO_PROJECT_VERSION);  // the project's own
    EXPECT_EQ(window.Label1->text(), "© Vantro Project");
    // A picture that failed to load would have size 0 by 0. The label measures 32 by 32 as well,
    // so the icon is shown unscaled.
    EXPECT_EQ(window.Image1->pixmap().size(), QSize(32, 32));
    EXPECT_EQ(window.Command1->text(), "OK");
    EXPECT_TRUE(window.Command1->isDefault());
    EXPECT_EQ(window.Command1->geometry(), QRect(205, 8, 53, 23));
    EXPECT_EQ(window.Label3->geometry(), QRect(77, 12, 121, 19));
    EXPECT_EQ(window.Image1->geometry(), QRect(12, 14, 32, 32));
    EXPECT_TRUE(window.Label3->font().bold());
    EXPECT_EQ(window.Line1[1]->geometry(), QRect(0, 59, 263, 2));
    // The notice's text ends inside the window, though its label does not.
    EXPECT_LE(window.Label1->y() + window.Label1->fontMetrics().height(), window.height());
}

// Pixels of a label drawn nearly black: the strokes themselves, without the
// grey of their edges.
int solidPixels(QWidget* label)
{
    const QImage image = label->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        // The comparison adds 1 for a pixel whose grey value, from 0 to 255, is below 64, and 0
        // otherwise.
        for (int x = 0; x < image.width(); ++x)
            count += qGray(image.pixel(x, y)) < 64;
    }
    return count;
}

TEST(VersionWindow, ProductNameIsDrawnBoldNotInTheFaintBoldOfAFaceWithoutOne)
{
    frm_Version window(nullptr);
    window.show();
    // Both reference labels are children of the window, so they take over its palette and style
    // and differ from Label3 only in how the text is drawn. Added after the window was shown, they
    // stay hidden, but grab() renders them all the same.
    QLabel fontsOwnBold("Vantro", &window);
    fontsOwnBold.setFont(window.Label3->font());
    fontsOwnBold.setGeometry(window.Label3->geometry());
    QLabel regular("Vantro", &window);
    QFont regularFont = window.Label3->font();
    regularFont.setBold(false);
    regular.setFont(regularFont);
    regular.setGeometry(window.Label3->geometry());
    const int drawn = solidPixels(window.Label3);
    // Counts are compared as ratios because the absolute numbers depend on the font installed.
    EXPECT_GE(drawn, 3 * solidPixels(&regular)) << drawn;
    // Half as many again as the font's own bold, in whole numbers: 101 pixels there ask for at
    // least 303 / 2 = 151. Merely setting the font to bold would not reach this.
    EXPECT_GE(drawn, 3 * solidPixels(&fontsOwnBold) / 2) << drawn;
}

TEST_F(InputAids, VersionWindowClosesByOkOrTheTitleBarButNotEsc)
{
    bool modal = false;
    // The handlers are used in order, one for each window opened, so this one meets the first
    // click and the title bar the second.
    script.then([&](QWidget* window) {
        modal = window->objectName() == "frm_Version" && window->isModal();
        QTest::keyClick(window, Qt::Key_Escape);
        // Esc must have left the window open; only then does Enter prove that OK closes it.
        ASSERT_TRUE(window->isVisible());
        QTest::keyClick(window, Qt::Key_Return);  // OK is the default button
    });
    script.then(closeFromTitleBar());
    // Returns only when the first window is closed, so the two windows are never open together.
    form.Command3->click();
    form.Command3->click();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_TRUE(modal);
    EXPECT_EQ(script.seen, (QStringList{"frm_Version", "frm_Version"}));
}

} // namespace
} // namespace vantro::test
