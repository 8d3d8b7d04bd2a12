/*
 * Sets up a modal dialog, sized in twips, that swallows Esc and centres itself whenever it is
 * shown; as closing deletes it, it must be created with new.
 */
#include "fixed_dialog.h"

#include "application_setup.h"
#include "twips.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

namespace vantro {

FixedDialog::FixedDialog(QWidget* parent, const char* name, const QString& title, QSize clientTwips)
    : QDialog(parent, kFixedDialogFlags)
{
    setObjectName(name);
    setWindowTitle(title);
    setFont(windowFont());
    setFixedSize(fromTwips(clientTwips));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
}

void FixedDialog::keyPressEvent(QKeyEvent* event)
{
    // A dialog rejects on Esc by default.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void FixedDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The frame includes the title bar, and move() takes the frame's corner, so the
        // decorations need no extra offset.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
}

} // namespace vantro
