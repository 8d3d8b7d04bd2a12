#include "desktop_support.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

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

} // namespace
} // namespace vantro::test
