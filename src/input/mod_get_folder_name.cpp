#include "mod_get_folder_name.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QStyle>
#include <QTreeView>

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
