// The input aids of the main window: the browse buttons, folder drops on the
// path boxes, the dated-folder button and the version button.

#include "dated_folder.h"
#include "path_text.h"
#include "folder_drop.h"
#include "form1.h"
#include "frm_version.h"
#include "message_box.h"
#include "mod_get_folder_name.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

namespace vantro {

void Form1::connectInputAids()
{
    for (int index : {0, 1}) {
        connect(Command2[index], &QPushButton::clicked, this, [this, index] { Command2_Click(index); });
        Text1[index]->installEventFilter(this);
    }
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4_Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3_Click);
}

void Form1::Command2_Click(int index)
{
    const QString title = index == 0 ? "入力フォルダを指定して下さい" : "出力フォルダを指定して下さい";
    const QString folder = getFolderName(this, Text1[index]->text(), title);
    if (folder.isEmpty())
        return;
    Text1[index]->setText(withoutTrailingSeparator(folder));
}

void Form1::Text1_OLEDragDrop(int index, const QMimeData& data)
{
    takeDrop(index, droppedFolder(data));
}

void Form1::takeDrop(int index, const DroppedFolder& dropped)
{
    if (dropped.result == DropResult::NotAFolder)
        showMessage(this, "フォルダを指定して下さい");
    else if (dropped.result == DropResult::Folder)
        Text1[index]->setText(dropped.path);
}

void Form1::Command4_Click()
{
    Text1[1]->setText(withDatedFolder(Text1[1]->text(), now(), !Option1[0]->isChecked()));
}

void Form1::Command3_Click()
{
    frm_Version::showModal(this);
}

// The path boxes take drops of file lists only, and only through
// Text1_OLEDragDrop: a line edit would insert dropped text by itself.
bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    const int index = watched == Text1[0] ? 0 : watched == Text1[1] ? 1 : -1;
    if (index < 0)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (drag->mimeData()->hasUrls()) {
            // Never a move: the file manager must keep the dropped folder.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // The drag source waits until the drop returns: a message box is
        // shown only after that.
        QTimer::singleShot(0, this, [this, index, dropped = droppedFolder(*drop->mimeData())] {
            takeDrop(index, dropped);
        });
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

} // namespace vantro
