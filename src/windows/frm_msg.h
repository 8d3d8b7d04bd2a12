#pragma once

#include "fixed_dialog.h"
#include "transfer_view.h"

#include <vector>

class QLabel;
class QPushButton;

namespace vantro {

// The common frame of the two confirmation windows: one row of answer
// buttons, "はい(&Y)" the default. Closing from the title bar is a cancel.
class ConfirmationWindow : public FixedDialog {
    Q_OBJECT

public:
    std::vector<QLabel*> Label1;
    std::vector<QPushButton*> Command1;

    // Shows the window modally: the index of the button pressed, or -1 when
    // it was closed without one. The window is gone afterwards.
    int pressedButton();
    // Presses キャンセル, as a cancel of the run from elsewhere answers.
    void answerCancel();

protected:
    // Both windows have キャンセル as their fourth button.
    static constexpr int kCancelButton = 3;

    ConfirmationWindow(QWidget* parent, const char* name, const QString& title, QSize clientTwips);
    void addLabel(int index, const QString& text, QRect twips);
    void addButton(int index, const QString& caption, QRect twips);
    void finishLayout();

};

// Asks about a destination folder that exists already.
class frmMSG : public ConfirmationWindow {
    Q_OBJECT

public:
    explicit frmMSG(QWidget* parent);
    static FolderAnswer ask(QWidget* parent, const FolderQuestion& question);
};

// Asks about a destination file that exists already, with both time stamps.
class frmMSG2 : public ConfirmationWindow {
    Q_OBJECT

public:
    explicit frmMSG2(QWidget* parent);
    static FileAnswer ask(QWidget* parent, const FileQuestion& question);
};

} // namespace vantro
