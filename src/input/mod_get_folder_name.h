#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace vantro {

// Shows a modal folder browser owned by `owner` and gives the chosen
// folder's path, or an empty text when the user cancels. It opens on
// `initialFolder` when that names an existing folder.
QString getFolderName(QWidget* owner, const QString& initialFolder, const QString& title);

// The browser itself: the desktop's folder dialog unless a test puts another
// in its place. Given the owner, the title and the folder to open on (empty
// for the dialog's own starting point).
using FolderBrowser = std::function<QString(QWidget* owner, const QString& title, const QString& startFolder)>;
void setFolderBrowser(FolderBrowser browser);  // an empty one restores the dialog

} // namespace vantro
