/*
 * Builds the two modal questions about a destination that exists already and turns the button
 * pressed into an answer. Each constructor places its labels and buttons by index, then calls
 * finishLayout(), which needs the buttons in place. The static ask() functions fill the labels
 * left blank, run the window through pressedButton() and convert the index it returns. The index
 * carries the meaning of an answer, so it is independent of a button's place on screen.
 */
#include "frm_msg.h"

#include "confirmation.h"
#include "display_text.h"
#include "placed_controls.h"

#include <QLabel>
#include <QPushButton>

namespace vantro {

ConfirmationWindow::ConfirmationWindow(QWidget* parent, const char* name, const QString& title, QSize clientTwips)
    : FixedDialog(parent, name, title, clientTwips)
{
}

void ConfirmationWindow::addLabel(int index, const QString& text, QRect twips)
{
    auto* label = placeLabel(this, QString("Label1[%1]").arg(index), text, twips);
    label->setTextFormat(Qt::PlainText);  // a file name is never markup
    // Grows the list only when needed, so a lower index added later cannot cut off a higher one.
    Label1.resize(std::max<std::size_t>(Label1.size(), index + 1));
    Label1[index] = label;
}

void ConfirmationWindow::addButton(int index, const QString& caption, QRect twips)
{
    auto* button = placeControl<QPushButton>(this, QString("Command1[%1]").arg(index), twips);
    button->setText(caption);
    // The dialog's result is the button's index, one up: 0 is a close.
    connect(button, &QPushButton::clicked, this, [this, index] { done(index + 1); });
    // frmMSG2 adds button 4 before 2 and 3: the list grows from two entries to five, with null at
    // 2 and 3 until those are added.
    Command1.resize(std::max<std::size_t>(Command1.size(), index + 1));
    Command1[index] = button;
}

int ConfirmationWindow::pressedButton()
{
    // Button 0 ends exec() with 1 and gives 0 here; a close ends it with 0 and gives -1.
    return exec() - 1;
}

void ConfirmationWindow::answerCancel()
{
    // Takes the same route as a user's click: exec() ends with 4 and pressedButton() returns 3.
    Command1[kCancelButton]->click();
}

// Tab order runs along the buttons from left to right; "はい" is the default.
void ConfirmationWindow::finishLayout()
{
    // A copy is sorted, as Command1 must stay in index order. In frmMSG2 the x positions give the
    // tab order 0, 1, 4, 2, 3.
    std::vector<QPushButton*> buttons = Command1;
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    for (std::size_t i = 1; i < buttons.size(); ++i)
        setTabOrder(buttons[i - 1], buttons[i]);
    Command1[0]->setDefault(true);
    Command1[0]->setFocus();
}

frmMSG::frmMSG(QWidget* parent)
    : ConfirmationWindow(parent, "frmMSG", kFolderQuestionTitle, {7155, 1875})
{
    addLabel(0, QString(), {255, 225, 7005, 225});
    addLabel(1, kFolderQuestionLine1, {225, 630, 7005, 225});
    addLabel(2, kFolderQuestionLine2, {225, 870, 7005, 225});
    addButton(0, kYesCaption, {780, 1440, 1450, 345});
    addButton(1, kAllCaption, {2265, 1440, 1450, 345});
    addButton(2, kNoCaption, {3750, 1440, 1450, 345});
    addButton(kCancelButton, kCancelCaption, {5235, 1440, 1450, 345});
    finishLayout();
}

FolderAnswer frmMSG::ask(QWidget* parent, const FolderQuestion& question)
{
    auto* window = new frmMSG(parent);
    window->Label1[0]->setText(QString::fromUtf8(folderQuestionText(displayText(question.relativePath))));
    return folderAnswerOf(window->pressedButton());
}

frmMSG2::frmMSG2(QWidget* parent)
    : ConfirmationWindow(parent, "frmMSG2", kFileQuestionTitle, {8235, 2130})
{
    addLabel(0, kFileQuestionLine0, {255, 105, 7005, 225});
    addLabel(1, QString(), {450, 345, 7005, 225});
    addLabel(2, QString(), {435, 615, 7005, 225});
    addLabel(3, kFileQuestionLine3, {225, 900, 7005, 225});
    addLabel(4, QString(), {435, 1155, 7005, 225});
    addLabel(5, QString(), {405, 1410, 7005, 225});
    addButton(0, kYesCaption, {75, 1740, 1450, 345});
    addButton(1, kAllCaption, {1560, 1740, 1450, 345});
    addButton(4, kIfNewerCaption, {3075, 1740, 2115, 345});
    addButton(2, kNoCaption, {5235, 1740, 1450, 345});
    addButton(kCancelButton, kCancelCaption, {6720, 1740, 1450, 345});
    finishLayout();
}

FileAnswer frmMSG2::ask(QWidget* parent, const FileQuestion& question)
{
    // Labels 1 and 2 describe the destination file, 4 and 5 the source. The window must not be
    // touched after pressedButton().
    auto* window = new frmMSG2(parent);
    const QString name = QString::fromUtf8(displayText(question.name));
    window->Label1[4]->setText(name);
    window->Label1[5]->setText(QString::fromUtf8(stampLine(question.source.stamp)));
    window->Label1[1]->setText(name);
    window->Label1[2]->setText(QString::fromUtf8(stampLine(question.dest.stamp)));
    return fileAnswerOf(window->pressedButton());
}

} // namespace vantro
