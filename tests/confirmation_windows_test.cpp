#include "confirmation.h"
#include "frm_msg.h"
#include "modal_script.h"
#include "test_support.h"
#include "transfer_state.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace vantro::test {
namespace {

struct ButtonCase {
    const char* name;
    bool fileWindow;
    ModalScript::Answer answer;
    ConflictAnswer expected;
    bool folderAll, fileAll, ifNewer;
};

class ConfirmationAnswers : public ::testing::TestWithParam<ButtonCase> {
protected:
    void SetUp() override { resetTransferState(); }
};

// Each question starts from a stale answer, so that the window's own start
// from "cancel" is seen too.
TEST_P(ConfirmationAnswers, StoreTheAnswerAndTheFlagOfTheButton)
{
    const ButtonCase& c = GetParam();
    transferState().answer = ANSWER_YES;
    ModalScript script;
    script.then(c.answer);
    if (c.fileWindow)
        frmMSG2::ask(nullptr, {"name", "更新日時: a", "name", "更新日時: b"});
    else
        frmMSG::ask(nullptr, {"このフォルダには既に'a'フォルダが既に存在します。"});
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    const TransferState& s = transferState();
    EXPECT_EQ(s.answer, c.expected);
    EXPECT_EQ(s.folderOverwriteAll, c.folderAll);
    EXPECT_EQ(s.fileOverwriteAll, c.fileAll);
    EXPECT_EQ(s.overwriteIfNewer, c.ifNewer);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ConfirmationAnswers,
    ::testing::Values(
        ButtonCase{"folder_yes", false, pressCommand(FOLDER_YES), ANSWER_YES, false, false, false},
        ButtonCase{"folder_all", false, pressCommand(FOLDER_ALL), ANSWER_ALL, true, false, false},
        ButtonCase{"folder_no", false, pressCommand(FOLDER_NO), ANSWER_NO, false, false, false},
        ButtonCase{"folder_cancel", false, pressCommand(FOLDER_CANCEL), ANSWER_CANCEL, false, false, false},
        ButtonCase{"folder_enter_is_yes", false, pressEnter(), ANSWER_YES, false, false, false},
        ButtonCase{"folder_escape_does_nothing", false, pressEscapeThen(pressCommand(FOLDER_NO)), ANSWER_NO, false,
                   false, false},
        ButtonCase{"folder_title_bar_close_cancels", false, closeFromTitleBar(), ANSWER_CANCEL, false, false, false},
        ButtonCase{"file_yes", true, pressCommand(FILE_YES), ANSWER_YES, false, false, false},
        ButtonCase{"file_all", true, pressCommand(FILE_ALL), ANSWER_ALL, false, true, false},
        ButtonCase{"file_no", true, pressCommand(FILE_NO), ANSWER_NO, false, false, false},
        ButtonCase{"file_cancel", true, pressCommand(FILE_CANCEL), ANSWER_CANCEL, false, false, false},
        ButtonCase{"file_if_newer", true, pressCommand(FILE_IF_NEWER), ANSWER_ALL, false, false, true},
        ButtonCase{"file_enter_is_yes", true, pressEnter(), ANSWER_YES, false, false, false},
        ButtonCase{"file_escape_does_nothing", true, pressEscapeThen(pressCommand(FILE_YES)), ANSWER_YES, false,
                   false, false},
        ButtonCase{"file_title_bar_close_cancels", true, closeFromTitleBar(), ANSWER_CANCEL, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfirmationWindows, ShowTheQuestionCentredWithYesFocusedAndMnemonics)
{
    ModalScript script;
    QString question, nameShown, stampShown;
    bool yesFocused = false, centred = false;
    script.then([&](QWidget* window) {
        auto* dialog = qobject_cast<ConfirmationWindow*>(window);
        question = dialog->Label1[4]->text();
        nameShown = dialog->Label1[1]->text();
        stampShown = dialog->Label1[2]->text();
        yesFocused = dialog->Command1[0]->hasFocus() && dialog->Command1[0]->isDefault();
        const QRect screen = QApplication::primaryScreen()->geometry();
        centred = (dialog->frameGeometry().center() - screen.center()).manhattanLength() <= 2;
        // Alt+N is the mnemonic of "いいえ（&N)".
        QTest::keyClick(dialog, Qt::Key_N, Qt::AltModifier);
    });
    transferState().answer = ANSWER_YES;
    frmMSG2::ask(nullptr, {"写真.jpg", "更新日時: 2024/03/09 13:05:07", "写真.jpg", "更新日時: 2023/01/01 00:00:00"});
    EXPECT_EQ(question, "写真.jpg");
    EXPECT_EQ(nameShown, "写真.jpg");
    EXPECT_EQ(stampShown, "更新日時: 2023/01/01 00:00:00");
    EXPECT_TRUE(yesFocused);
    EXPECT_TRUE(centred);
    EXPECT_EQ(transferState().answer, ANSWER_NO);
}

} // namespace
} // namespace vantro::test
