// What every dialog of the program has in common: the message boxes, the
// folder picker, the two confirmation windows and the version window. These
// run offscreen and on the private X server too, where the platform's theme
// would put icons on the buttons.

#include "frm_msg.h"
#include "frm_version.h"
#include "message_box.h"
#include "modal_script.h"
#include "mod_get_folder_name.h"
#include "test_support.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace vantro::test {
namespace {

struct DialogCase {
    const char* name;
    std::function<void()> open;  // shows the dialog modally; returns once it is closed
};

const DialogCase kDialogs[] = {
    {"message", [] { showMessage(nullptr, "処理を完了しました。"); }},
    {"message_with_details", [] { showMessage(nullptr, "処理を完了しました。", "/a: ファイルをコピーできませんでした"); }},
    {"yes_no_question", [] { askYesNo(nullptr, "OUTフォルダが存在しません。\nフォルダを作成しますか？"); }},
    {"folder_picker", [] { getFolderName(nullptr, QString(), "入力フォルダを指定して下さい"); }},
    {"folder_confirmation", [] { frmMSG::ask(nullptr, {"a", "in/a", "out/a"}); }},
    {"file_confirmation", [] { frmMSG2::ask(nullptr, {"a", {"in/a", 1, "1"}, {"out/a", 2, "2"}}); }},
    {"version_window", [] { frm_Version::showModal(nullptr); }},
};

class Dialogs : public ::testing::TestWithParam<DialogCase> {
protected:
    // Opens the dialog, hands it to `look` while it is shown, then closes it
    // from its title bar.
    void inspect(const std::function<void(QWidget*)>& look)
    {
        ModalScript script;
        script.then([&](QWidget* window) {
            look(window);
            window->close();
        });
        GetParam().open();
        EXPECT_TRUE(script.done());
        EXPECT_EQ(script.unexpected, 0);
    }
};

TEST_P(Dialogs, ShowTheirButtonsWithCaptionsAlone)
{
    QStringList withIcons;
    int buttons = 0;
    inspect([&](QWidget* window) {
        for (const QPushButton* button : window->findChildren<QPushButton*>()) {
            ++buttons;
            if (!button->icon().isNull())
                withIcons << button->text();
        }
    });
    EXPECT_GT(buttons, 0);
    EXPECT_TRUE(withIcons.isEmpty()) << withIcons.join(", ").toStdString();
}

// On xcb these become the window's _MOTIF_WM_HINTS: no minimize or maximize
// function, so that a modal dialog cannot be hidden while it holds the input.
TEST_P(Dialogs, AskTheWindowManagerForATitleAndACloseButtonAlone)
{
    Qt::WindowFlags flags;
    inspect([&](QWidget* window) { flags = window->windowFlags(); });
    EXPECT_TRUE(flags.testFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint))
        << std::hex << flags.toInt();
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint
                          | Qt::WindowFullscreenButtonHint))
        << std::hex << flags.toInt();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
}

TEST_P(Dialogs, AreShownAgainWhenMinimizedWhileTheyHoldTheInput)
{
    bool minimizedAtFirst = false, shownAgain = false;
    inspect([&](QWidget* window) {
        window->showMinimized();
        minimizedAtFirst = window->isMinimized();
        shownAgain = QTest::qWaitFor([&] { return !window->isMinimized() && window->isVisible(); }, 3000);
    });
    EXPECT_TRUE(minimizedAtFirst);
    EXPECT_TRUE(shownAgain);
}

INSTANTIATE_TEST_SUITE_P(Every, Dialogs, ::testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantro::test
