#include "mod_get_folder_name.h"

#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

namespace vantro {
namespace {

constexpr int kDateColumn = 3;

QString dateText(const QDateTime& time)
{
    return QLocale().toString(time, QLocale::ShortFormat);
}

// Qt's file model words its dates in the system's locale, English under the
// common C.UTF-8; the picker shows them as the rest of the program speaks.
class JapaneseDates : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || index.column() != kDateColumn || !files)
            return QIdentityProxyModel::data(index, role);
        return dateText(files->lastModified(mapToSource(index)));
    }
};

// The dialog sizes its date column for an English date; a Japanese one with
// its time is wider.
void fitDateColumn(QFileDialog& dialog)
{
    auto* view = dialog.findChild<QTreeView*>("treeView");
    if (!view)
        return;
    const QString widest = dateText(QDateTime(QDate(2000, 12, 28), QTime(20, 58)));
    const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const int needed = view->fontMetrics().horizontalAdvance(widest) + margins;
    if (view->header()->sectionSize(kDateColumn) < needed)
        view->header()->resizeSection(kDateColumn, needed);
}

// Places the dialog centred over its owner once its size is final, as it is
// shown and before the window manager maps it: a position of the program's
// own is one the manager keeps, where the one Qt leaves to it may land the
// dialog in the screen's corner.
class CentreOverOwner : public QObject {
public:
    CentreOverOwner(QWidget& dialog, const QWidget* owner) : QObject(&dialog), owner_(owner)
    {
        dialog.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && dialog && owner_ && owner_->isVisible())
            dialog->move(centredPosition(*dialog));
        return false;
    }

private:
    // The owner's frame margins stand for the dialog's, which are not known
    // before it is mapped; the dialog is kept on the owner's screen.
    QPoint centredPosition(const QWidget& dialog) const
    {
        const QRect frame = owner_->frameGeometry();
        const QPoint margins = owner_->geometry().topLeft() - frame.topLeft();
        const QSize outer = dialog.size() + QSize(2 * margins.x(), margins.y() + margins.x());
        QPoint at = frame.center() - QPoint(outer.width() / 2, outer.height() / 2);
        if (const QScreen* screen = owner_->screen()) {
            const QRect room = screen->availableGeometry();
            at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - outer.width())));
            at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - outer.height())));
        }
        return at;
    }

    const QWidget* owner_;
};

// Qt's own dialog rather than the desktop's: only it speaks Japanese whatever
// the system's language, and asks the window manager for a title and a
// close button alone, as every dialog of the program does.
QString showFolderDialog(QWidget* owner, const QString& title, const QString& startFolder)
{
    QFileDialog dialog(owner, title, startFolder);
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new JapaneseDates(&dialog));
    fitDateColumn(dialog);
    if (owner)
        new CentreOverOwner(dialog, owner->window());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

FolderBrowser& currentBrowser()
{
    static FolderBrowser browser = showFolderDialog;
    return browser;
}

} // namespace

void setFolderBrowser(FolderBrowser browser)
{
    currentBrowser() = browser ? std::move(browser) : FolderBrowser(showFolderDialog);
}

QString getFolderName(QWidget* owner, const QString& initialFolder, const QString& title)
{
    // A mistyped path or a file leaves the browser at its own starting point.
    const bool opensOnFolder = !initialFolder.isEmpty() && QFileInfo(initialFolder).isDir();
    return currentBrowser()(owner, title, opensOnFolder ? initialFolder : QString());
}

} // namespace vantro
