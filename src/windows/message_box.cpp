#include "message_box.h"

#include "tree_transfer.h"

#include <QMessageBox>

namespace vantro {
namespace {

QMessageBox* makeBox(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(kProgramTitle), text, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace

void showMessage(QWidget* parent, const QString& text, const QString& detail)
{
    QMessageBox* box = makeBox(parent, text, QMessageBox::Ok);
    if (!detail.isEmpty())
        box->setDetailedText(detail);
    box->exec();
}

bool askYesNo(QWidget* parent, const QString& text)
{
    QMessageBox* box = makeBox(parent, text, QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
    return box->exec() == QMessageBox::Yes;
}

} // namespace vantro
