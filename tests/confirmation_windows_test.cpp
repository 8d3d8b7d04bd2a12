/*
 * Opens the folder and file confirmation windows through their static ask() calls and checks what
 * comes back. Each test queues a step on a ModalScript first, because ask() hands back control
 * only with an answer, so the step has to act on the window in the meantime. One parameterised
 * test covers the buttons, Enter, Escape and the title bar for both windows; a separate test looks
 * at the labels, focus and position of the file window.
 */
#include "confirmation.h"
#include "frm_msg.h"
#include "modal_script.h"
#include "test_support.h"
#include "run_types.h"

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
    // Held as int so that one table serves both enums; fileWindow tells which enum the number
    // belongs to.
    int expected;  // a FolderAnswer or a FileAnswer, as the window asks
};

constexpr int folder(FolderAnswer answer)
{
    return static_cast<int>(answer);
}

constexpr int file(FileAnswer answer)
{
    return static_cast<int>(answer);
}

class ConfirmationAnswers : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ConfirmationAnswers, ReturnTheAnswerOfTheButton)
{
    const ButtonCase& c = GetParam();
    ModalScript script;
    script.then(c.answer);
    // Both branches of the conditional need one type, so each answer goes through file() or
    // folder() to become an int.
    const int answer = c.fileWindow ? file(frmMSG2::ask(nullptr, {"name", {"in/name", 1, "a"}, {"out/name", 2, "b"}}))
                                    : folder(frmMSG::ask(nullptr, {"a", "in/a", "out/a"}));
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.unexpected, 0);
    EXPECT_EQ(answer, c.expected);
}

// The Escape rows press a button afterwards and expect that button's answer: if Escape cancelled
// the folder window, the result would be Cancel and not No. The last argument turns each row's
// name into the test's suffix, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ConfirmationAnswers,
    ::testing::Values(
        ButtonCase{"folder_yes", false, pressCommand(FOLDER_YES), folder(FolderAnswer::Yes)},
        ButtonCase{"folder_all", false, pressCommand(FOLDER_ALL), folder(FolderAnswer::All)},
        ButtonCase{"folder_no", false, pressCommand(FOLDER_NO), folder(FolderAnswer::No)},
        ButtonCase{"folder_cancel", false, pressCommand(FOLDER_CANCEL), folder(FolderAnswer::Cancel)},
        ButtonCase{"folder_enter_is_yes", false, pressEnter(), folder(FolderAnswer::Yes)},
        ButtonCase{"folder_escape_does_nothing", false, pressEscapeThen(pressCommand(FOLDER_NO)),
                   folder(FolderAnswer::No)},
        ButtonCase{"folder_title_bar_close_cancels", false, closeFromTitleBar(), folder(FolderAnswer::Cancel)},
        ButtonCase{"file_yes", true, pressCommand(FILE_YES), file(FileAnswer::Yes)},
        ButtonCase{"file_all", true, pressCommand(FILE_ALL), file(FileAnswer::All)},
        ButtonCase{"file_no", true, pressCommand(FILE_NO), file(FileAnswer::No)},
        ButtonCase{"file_cancel", true, pressCommand(FILE_CANCEL), file(FileAnswer::Cancel)},
        ButtonCase{"file_if_newer", true, pressCommand(FILE_IF_NEWER), file(FileAnswer::IfNewer)},
        ButtonCase{"file_enter_is_yes", true, pressEnter(), file(FileAnswer::Yes)},
        ButtonCase{"file_escape_does_nothing", true, pressEscapeThen(pressCommand(FILE_YES)),
                   file(FileAnswer::Yes)},
        ButtonCase{"file_title_bar_close_cancels", true, closeFromTitleBar(), file(FileAnswer::Cancel)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfirmationWindows, ShowTheQuestionCentredWithYesFocusedAndMnemonics)
{
    ModalScript script;
    QString question, nameShown, stampShown;
    bool yesFocused = false, centred = false;
    // Runs while ask() is still waiting, so it copies the label texts into locals that the checks
    // can read once the call has returned.
    script.then([&](QWidget* window) {
        auto* dialog = qobject_cast<ConfirmationWindow*>(window);
        question = dialog->Label1[4]->text();
        nameShown = dialog->Label1[1]->text();
        stampShown = dialog->Label1[2]->text();
        yesFocused = dialog->Command1[0]->hasFocus() && dialog->Command1[0]->isDefault();
        const QRect screen = QApplication::primaryScreen()->geometry();
        // Allows for integer rounding of the two centres: one pixel off on both axes gives 1 + 1 =
        // 2 and passes, two and one gives 3 and fails.
        centred = (dialog->frameGeometry().center() - screen.center()).manhattanLength() <= 2;
        // Alt+N is the mnemonic of "いいえ（&N)".
        QTest::keyClick(dialog, Qt::Key_N, Qt::AltModifier);
    });
    // The two stamps differ so that the check on Label1[2] proves it shows the second entry, the
    // one under out/.
    const FileAnswer answer =
        frmMSG2::ask(nullptr, {"写真.jpg", {"in/写真.jpg", 10, "2024/03/09 13:05:07"}, {"out/写真.jpg", 20, "2023/01/01 00:00:00"}});
    EXPECT_EQ(question, "写真.jpg");
    EXPECT_EQ(nameShown, "写真.jpg");
    EXPECT_EQ(stampShown, "更新日時: 2023/01/01 00:00:00");
    EXPECT_TRUE(yesFocused);
    EXPECT_TRUE(centred);
    EXPECT_EQ(answer, FileAnswer::No);
}

} // namespace
} // namespace vantro::test
