#include "mod_get_folder_name.h"

#include <QFileDialog>
#include <QFileInfo>

namespace vantro {
namespace {

QString showFolderDialog(QWidget* owner, const QString& title, const QString& startFolder)
{
    return QFileDialog::getExistingDirectory(owner, title, startFolder, QFileDialog::ShowDirsOnly);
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
