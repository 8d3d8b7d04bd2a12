#include "message_box.h"

#include "failure_list.h"
#include "fixed_dialog.h"
#include "progress_texts.h"

#include <QGridLayout>
#include <QMessageBox>

namespace vantro {
namespace {

constexpr int kMinimumWidth = 240;

QMessageBox* makeBox(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(kProgramTitle), text, buttons, parent);
    // A title and a close button alone, as the program's other dialogs.
    box->setWindowFlags(kFixedDialogFlags);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Wide enough that a title bar can show the title beside its buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(kMinimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

} // namespace

void showMessage(QWidget* parent, const QString& text, const QString& detail)
{
    QMessageBox* box = makeBox(parent, text, QMessageBox::Ok);
    if (!detail.isEmpty()) {
        box->setDetailedText(detail);
        makeDetailsUsable(*box);
    }
    box->exec();
}

bool askYesNo(QWidget* parent, const QString& text)
{
    QMessageBox* box = makeBox(parent, text, QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
    return box->exec() == QMessageBox::Yes;
}

} // namespace vantro
