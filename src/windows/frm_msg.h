#pragma once

#include "fixed_dialog.h"
#include "transfer_view.h"

#include <vector>

class QLabel;
class QPushButton;

namespace vantro {

// The common frame of the two confirmation windows: one row of answer
// buttons, "はい(&Y)" the default. Closing from the title bar leaves
// ANSWER_CANCEL.
class ConfirmationWindow : public FixedDialog {
    Q_OBJECT

public:
    std::vector<QLabel*> Label1;
    std::vector<QPushButton*> Command1;

protected:
    ConfirmationWindow(QWidget* parent, const char* name, const QString& title, QSize clientTwips);
    void addLabel(int index, const QString& text, QRect twips);
    void addButton(int index, const QString& caption, QRect twips);
    void finishLayout();

private:
    virtual void Command1_Click(int index) = 0;
};

// Asks about a destination folder that exists already.
class frmMSG : public ConfirmationWindow {
    Q_OBJECT

public:
    explicit frmMSG(QWidget* parent);
    static void ask(QWidget* parent, const FolderQuestion& question);

private:
    void Command1_Click(int index) override;
};

// Asks about a destination file that exists already, with both time stamps.
class frmMSG2 : public ConfirmationWindow {
    Q_OBJECT

public:
    explicit frmMSG2(QWidget* parent);
    static void ask(QWidget* parent, const FileQuestion& question);

private:
    void Command1_Click(int index) override;
};

} // namespace vantro
