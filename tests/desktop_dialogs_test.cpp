// Where the program's dialogs open and what they let a user do, on the
// private X server with real input.

#include "desktop_support.h"
#include "failure_list.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace vantro::test {
namespace {

using DesktopDialogs = DesktopTest;

// The click on Command2[0] opens the picker; the script step then measures and dismisses it while
// it is modal. Its frame goes into a local outside the step, because the dialog can't be measured
// once it has closed.
TEST_F(DesktopDialogs, TheFolderPickerOpensOverTheMainWindow)
{
    form->move(300, 200);
    // A move on X11 takes effect only after events have gone round, so the position is awaited
    // before anything is clicked or measured.
    ASSERT_TRUE(waitFor([&] { return form->pos() == QPoint(300, 200); })) << "the window was not moved";
    QRect picker;
    script.then([&](QWidget* window) {
        auto* dialog = qobject_cast<QFileDialog*>(window);
        ASSERT_TRUE(dialog && QTest::qWaitForWindowExposed(dialog, 5000)) << "no folder picker";
        picker = dialog->frameGeometry();
        dialog->reject();
    });
    input->moveOnto(*form->Command2[0]);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done(); })) << "the picker did not open";
    const QRect main = form->frameGeometry();
    // manhattanLength adds the horizontal and vertical offsets: centres one pixel apart both ways
    // give 2 and pass, two and one give 3 and fail. The slack absorbs the rounding of
    // QRect::center to whole pixels.
    EXPECT_LE((picker.center() - main.center()).manhattanLength(), 2) << "picker at " << picker.x() << "," << picker.y() << " "
                                                << picker.width() << "x" << picker.height() << ", window at "
                                                << main.x() << "," << main.y();
}

// A run that fails for 40 files: a file of IN where OUT has a folder.
void failFortyFiles(const fs::path& src, const fs::path& dst)
{
    for (int i = 0; i < 40; ++i) {
        const std::string name = "写真フォルダ_長い名前のファイル_" + std::to_string(i) + ".jpg";
        std::ofstream(src / name) << "x";
        // Makes both levels at once; with "inner" in it, the folder that occupies the file's name
        // is not empty.
        fs::create_directories(dst / name / "inner");
    }
}

// Compares the whole caption, and gives nullptr when no button has it.
QPushButton* buttonCaptioned(QWidget& window, const QString& caption)
{
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == caption)
            return button;
    return nullptr;
}

// Where the caller asks for it, the screen as the user saw it: xwd's picture
// of the root window, made a PNG.
void keepAScreenshot()
{
    const char* path = std::getenv("VANTRO_SCREENSHOT");
    if (!path)
        return;
    // execute blocks until the pipeline has ended, so the box stays as it is while the picture is
    // taken.
    QProcess::execute("sh", {"-c", QString("xwd -root -silent | xwdtopnm | pnmtopng > '%1'").arg(path)});
}

// Three script steps cover one run: the box is opened out, copied from and resized, the save
// dialog is accepted, and the box is closed with OK. The steps only fill the locals; most
// comparisons wait until the run has ended.
TEST_F(DesktopDialogs, TheFailureListOpensForTwentyLinesAndIsResizedCopiedAndSaved)
{
    failFortyFiles(src, dst);
    form->Text1[0]->setText(pathText(src));
    form->Text1[1]->setText(pathText(dst));
    const fs::path saved = root / kListFileName;
    QString detail;
    QString copied;
    int listLines = 0;
    QSize opened, grown, listOpened, listGrown;
    script.then([&](QWidget* window) {
        auto* box = qobject_cast<QMessageBox*>(window);
        ASSERT_TRUE(box && QTest::qWaitForWindowExposed(box, 5000));
        detail = box->detailedText();
        QAbstractButton* details = nullptr;
        // Found by its role, since Qt words the caption of its details button itself.
        for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                details = button;
        ASSERT_NE(details, nullptr) << "no details button";
        input->moveOnto(*details);
        input->click();
        auto* list = box->findChild<QTextEdit*>();
        // QWIDGETSIZE_MAX means no height limit; a message box otherwise keeps a fixed size, and
        // the resize below would have no effect.
        ASSERT_TRUE(list && waitFor([&] { return list->isVisible() && box->maximumHeight() == QWIDGETSIZE_MAX; }))
            << "the list did not open resizable";
        opened = box->size();
        listOpened = list->viewport()->size();
        // Whole lines only: a viewport 330 pixels high with 16 per line counts as 20.
        listLines = listOpened.height() / list->fontMetrics().lineSpacing();
        keepAScreenshot();
        input->moveOnto(*buttonCaptioned(*box, kCopyListCaption));
        input->click();
        waitFor([&] { return !QGuiApplication::clipboard()->text().isEmpty(); });
        copied = QGuiApplication::clipboard()->text();
        box->resize(opened + QSize(200, 150));
        ASSERT_TRUE(waitFor([&] { return box->size() == opened + QSize(200, 150); })) << "not resized";
        grown = box->size();
        listGrown = list->viewport()->size();

        // The save dialog is the script's next window; this one waits.
        QTimer::singleShot(0, buttonCaptioned(*box, kSaveListCaption), &QPushButton::click);
    });
    script.then([&](QWidget* dialog) {
        auto* picker = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(picker, nullptr) << "no save dialog";
        // Another folder, the name offered kept.
        picker->setDirectory(QString::fromStdString(root.native()));
        // accept is protected in QFileDialog but public in QDialog; the call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(picker)->accept();  // as its save button does
    });
    script.then([&](QWidget* window) {
        auto* box = qobject_cast<QMessageBox*>(window);
        ASSERT_NE(box, nullptr) << "copy or save closed the box";
        box->button(QMessageBox::Ok)->click();
    });
    input->moveOnto(*form->Command1);
    input->click();
    ASSERT_TRUE(waitFor([&] { return script.done() && idle(); }, 30000)) << "the run did not end";
    // Forty failures on one line each are parted by 39 line breaks, with none after the last; the
    // saved file has one more at its end.
    EXPECT_EQ(detail.count('\n'), 39) << detail.toStdString();
    EXPECT_GE(listLines, kShownLines);
    EXPECT_GT(listGrown.height(), listOpened.height());
    EXPECT_GT(listGrown.width(), listOpened.width());
    EXPECT_EQ(copied, detail);
    EXPECT_EQ(readFile(saved), detail.toStdString() + "\n");
    std::cout << "box " << opened.width() << "x" << opened.height() << ", list " << listOpened.width() << "x"
              << listOpened.height() << " (" << listLines << " lines)\n";
}

} // namespace
} // namespace vantro::test
