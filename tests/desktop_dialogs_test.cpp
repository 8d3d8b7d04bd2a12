// Where the program's dialogs open and what they let a user do, on the
// private X server with real input.

#include "desktop_support.h"

#include <QFileDialog>
#include <QPushButton>
#include <QTest>

namespace vantro::test {
namespace {

using DesktopDialogs = DesktopTest;

TEST_F(DesktopDialogs, TheFolderPickerOpensOverTheMainWindow)
{
    form->move(300, 200);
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
    EXPECT_LE((picker.center() - main.center()).manhattanLength(), 2) << "picker at " << picker.x() << "," << picker.y() << " "
                                                << picker.width() << "x" << picker.height() << ", window at "
                                                << main.x() << "," << main.y();
}

} // namespace
} // namespace vantro::test
